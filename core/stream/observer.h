// Watches a relayed upstream event stream without changing it: reports the first piece of
// model output, whether an end event was seen, an error the upstream reported in the stream,
// and the token usage the upstream reported.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "core/protocol/api_protocol.h"
#include "core/stream/quick_events.h"
#include "core/stream/sse.h"
#include "core/stream/stream_error.h"
#include "core/stream/usage.h"

namespace stream {

class SseStreamObserver {
 public:
  // (first output seen by this call, terminal event seen by this call)
  using Flags = std::pair<bool, bool>;

  explicit SseStreamObserver(ApiProtocol protocol) : protocol_(protocol) {}

  // Feeds one chunk of upstream text; complete events are observed at once.
  Flags push(std::string_view chunk);
  // Observes a non-blank unterminated rest as one last event; (false, false) otherwise.
  Flags finish();

  // Observes one event whose payload the caller framed and read (a relay reads each event
  // once for the observer and the translator); `end` is where the event, delimiter included,
  // ends in the piece of text being read. Nothing is observed after an error event.
  Flags observe(const SsePayload& payload, size_t end);
  // The same for a Chat chunk read quickly (see ChatChunk), in a Chat stream: such a chunk
  // carries no error.
  Flags observe(const ChatChunk& chunk);
  // The same for an Anthropic content_block_delta read quickly (see AnthropicDelta), in an
  // Anthropic stream: model output, with no usage, end or error.
  Flags observe(const AnthropicDelta& delta);
  // The same for a Responses text delta read quickly (see ResponsesTextDelta).
  Flags observe(const ResponsesTextDelta& delta);
  // False when observing an event whose data payload is `data` provably changes nothing, so
  // a relay need not parse it: the first output was already seen, and the text holds no \u
  // escape and none of the words an end, an error or usage is written with (in a Chat chunk a
  // null finish reason, and a null usage while the counts are zeros, change nothing either).
  // True otherwise; false once nothing is observed any more.
  [[nodiscard]] bool may_change(std::string_view data) const;

  [[nodiscard]] const UsageState& usage() const { return usage_; }
  [[nodiscard]] UsageStats usage_stats() const { return usage_.stats(); }
  [[nodiscard]] bool terminal_event_seen() const { return terminal_event_seen_; }
  // True once the provider sent the last event of its stream: the end event, or in a Chat
  // stream [DONE] (its usage chunk comes after the chunk with the finish reason).
  [[nodiscard]] bool last_event_seen() const {
    return protocol_ == ApiProtocol::OpenAiChat ? done_seen_ : terminal_event_seen_;
  }
  // True once one event outgrew kMaxSseEventBytes: nothing after it is observed.
  [[nodiscard]] bool overflowed() const { return buffer_.overflowed(); }
  [[nodiscard]] ApiProtocol protocol() const { return protocol_; }
  // The first error event seen before the end event; nothing after it is observed.
  [[nodiscard]] const std::optional<StreamError>& error() const { return error_; }
  // Where that error event (with its delimiter) ends in the text of the call that saw it; the
  // whole rest when finish saw it.
  [[nodiscard]] size_t error_end() const { return error_end_; }

 private:
  void observe_event_block(std::string_view block, size_t end, Flags& flags);
  // An event that is model output and nothing else.
  Flags observe_output();
  void observe_payload(const SsePayload& payload, size_t end, Flags& flags);
  [[nodiscard]] bool is_output_event(const util::Json& event) const;
  void observe_end_and_usage(const util::Json& event, Flags& flags);

  SseEventBuffer buffer_;
  UsageState usage_;
  std::optional<StreamError> error_;
  size_t error_end_ = 0;
  bool first_output_seen_ = false;
  bool terminal_event_seen_ = false;
  bool done_seen_ = false;
  ApiProtocol protocol_;
};

}  // namespace stream
