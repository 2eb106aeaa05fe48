// Translates one live upstream event stream into the client's dialect while it arrives: the
// Anthropic Messages dialect on one side, an OpenAI dialect (Chat Completions or Responses) on
// the other. Fed text chunks in arrival order; returns ready-framed events; never fails once
// created.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol/api_protocol.h"
#include "core/stream/quick_events.h"
#include "core/stream/sse.h"
#include "core/stream/stamps.h"
#include "core/stream/stream_error.h"
#include "core/stream/usage.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace stream {

enum class TransformMode {
  OpenAiChatToAnthropic = 0,
  OpenAiResponsesToAnthropic = 1,
  AnthropicToOpenAiChat = 2,
  AnthropicToOpenAiResponses = 3,
};

// The most argument text one tool call of a translated stream may carry; a provider that
// sends more breaks the stream off.
inline constexpr size_t kMaxToolArgumentBytes = 16 * 1024 * 1024;

// One tool call of an OpenAI upstream, written to an Anthropic client as a tool_use block.
struct OpenAiToolState {
  std::string id;
  std::string item_id;  // a Responses upstream's output item id (`id` is its call id)
  std::string name;
  std::string arguments;
  size_t argument_bytes = 0;  // argument text relayed so far (Chat upstreams keep only the count)
  uint64_t block_index = 0;
  bool started = false;
  bool stopped = false;
};

// One tool_use block of an Anthropic upstream; `call_index` counts the calls of the message
// from 0, as a Chat client numbers them.
struct AnthropicToolState {
  std::string id;
  std::string name;
  std::string arguments;
  uint64_t call_index = 0;
};

// What one Anthropic content block becomes for a Responses client.
enum class ResponsesItemKind { Message, FunctionCall, CustomToolCall, Reasoning };

// One output item of a Responses client's stream while its block streams.
struct ResponsesItemState {
  ResponsesItemKind kind = ResponsesItemKind::Message;
  std::string id;
  uint64_t output_index = 0;
  // The message text, the call's arguments (a custom tool's JSON input object), or the
  // reasoning summary.
  std::string text;
  std::string call_id;
  std::string name;
  std::string signature;
  bool summary_open = false;  // reasoning: a summary part was announced
  bool done = false;
};

inline constexpr std::string_view kUnsupportedStreamConversion =
    "unsupported streaming cross-protocol conversion";

class CrossProtocolStreamTransformer {
 public:
  using Output = std::vector<std::string>;

  // Fails with "unsupported streaming cross-protocol conversion" for any pair other than the
  // Anthropic dialect with one OpenAI dialect. `stamps` gives the stream's creation time and
  // the ids it makes up.
  static util::Result<CrossProtocolStreamTransformer> create(ApiProtocol client,
                                                             ApiProtocol upstream,
                                                             std::string model,
                                                             Stamps stamps = {});

  // Feeds one chunk of upstream text; returns the framed texts it completes, in order.
  Output push(std::string_view chunk);
  // Ends the client's stream once the upstream body has ended; later calls return nothing.
  Output finish();

  // The same, one event at a time, for a caller that frames the upstream text and reads each
  // event's payload itself (a relay reads every event once for the observer and for the
  // translator). Frames are appended to `out`. An event longer than kMaxSseEventBytes is the
  // caller's to report through `overflow`.
  void push_event(const SsePayload& payload, SseFrames& out);
  // The same for a Chat chunk read quickly (see ChatChunk), which carries no error; only for
  // a Chat upstream (mode OpenAiChatToAnthropic).
  void push_chat_chunk(const ChatChunk& chunk, SseFrames& out);
  // The same for an Anthropic content_block_delta read quickly (see AnthropicDelta), which
  // carries no error; only for an Anthropic upstream (modes AnthropicToOpenAiChat and
  // AnthropicToOpenAiResponses).
  void push_anthropic_delta(const AnthropicDelta& delta, SseFrames& out);
  // The same for a Responses text delta read quickly (see ResponsesTextDelta); only for a
  // Responses upstream (mode OpenAiResponsesToAnthropic).
  void push_responses_text_delta(const ResponsesTextDelta& delta, SseFrames& out);
  // Ends the client's stream; `rest` is the payload of a non-blank unterminated rest, if any.
  void finish_events(const SsePayload* rest, SseFrames& out);
  void overflow() { fail("upstream stream event exceeds 16 MiB"); }

  [[nodiscard]] TransformMode mode() const { return mode_; }
  // The dialect the client reads.
  [[nodiscard]] ApiProtocol client_protocol() const;
  [[nodiscard]] const UsageState& usage() const { return usage_; }
  [[nodiscard]] const std::optional<std::string>& stop_reason() const { return stop_reason_; }
  [[nodiscard]] bool finished() const { return finished_; }
  // True once the client was written the last event of a complete answer: its closing
  // sequence, or, for a Chat client, the chunk with the finish reason (a client may leave
  // right after it, before [DONE]).
  [[nodiscard]] bool answer_complete() const { return (finished_ && !failed_) || finish_chunk_written_; }
  // Set when the upstream stream broke one of the translation's bounds (an event over
  // kMaxSseEventBytes, one tool call's arguments over kMaxToolArgumentBytes): what the
  // translator held is released and nothing is translated after it, `finish` included.
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  // True when the client's stream was closed by the upstream's error event.
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] const std::string& message_id() const { return message_id_; }
  [[nodiscard]] const std::string& response_id() const { return response_id_; }

  // The names of the client's custom (free-text) tools: an Anthropic provider calls them with
  // an {input} object, and a Responses client gets such a call back as a custom tool call.
  void set_custom_tool_names(std::vector<std::string> names) { custom_tool_names_ = std::move(names); }

 private:
  CrossProtocolStreamTransformer(TransformMode mode, std::string model, Stamps stamps);

  void transform_event(const SsePayload& payload, SseFrames& out);
  // An event read quickly (which carries no error) is translated by `translate` into `out`, or,
  // once the client's stream is closed, into frames thrown away.
  template <typename Translate>
  void push_quick(SseFrames& out, Translate&& translate);
  void translate_event(const SsePayload& payload, SseFrames& out);
  void synthesize_finish(SseFrames& out);
  void write_client_error(const StreamError& error, SseFrames& out);
  [[nodiscard]] ApiProtocol upstream_protocol() const;
  void finish_anthropic(SseFrames& out);
  // Hands out the next Anthropic content block index (blocks are numbered in the order they
  // open), in constant time however many blocks the stream has opened.
  uint64_t claim_anthropic_block_index() { return next_block_index_++; }
  uint64_t ensure_text_block_started(SseFrames& out);
  uint64_t ensure_reasoning_block_started(SseFrames& out);
  void write_message_start(SseFrames& out);
  // False (and the stream failed) when `more` argument bytes would take one tool call, which
  // already has `accumulated`, past kMaxToolArgumentBytes.
  bool tool_arguments_fit(size_t accumulated, size_t more);
  void fail(std::string reason);
  // True once, for the first chunk written to a Chat client, which then names the role.
  bool first_chat_chunk() { return !std::exchange(chat_role_named_, true); }

  void openai_chat_to_anthropic(const util::Json& chunk, SseFrames& out);
  void openai_chat_to_anthropic(const ChatChunk& chunk, SseFrames& out);
  // One call of a Chat chunk's tool_calls (its index, and its id, name and argument text when
  // named): the call's tool block opens once and the text goes out as an argument delta. False
  // when that text broke the arguments' bound (the stream failed).
  bool openai_chat_tool_call_to_anthropic(uint64_t key, std::optional<std::string_view> id,
                                          std::optional<std::string_view> name, std::string_view fragment,
                                          SseFrames& out);
  void anthropic_to_openai_chat(const util::Json& event, SseFrames& out);
  // A text, thinking or argument delta, parsed or read quickly.
  void anthropic_delta_to_openai_chat(const AnthropicDelta& delta, SseFrames& out);
  void anthropic_delta_to_openai_responses(const AnthropicDelta& delta, SseFrames& out);
  void anthropic_delta_to_client(const AnthropicDelta& delta, SseFrames& out);
  // The message_start an Anthropic client gets before the first event of a Responses stream,
  // with the message id `id` names (the response's own id when none).
  void start_message_from_responses(std::optional<std::string_view> id, SseFrames& out);
  void write_responses_text(std::optional<std::string_view> text, SseFrames& out);
  // An argument delta of the call item `item_id`: its tool block opens once.
  void write_responses_arguments(std::string_view item_id, std::string_view fragment, SseFrames& out);
  // A reasoning-summary delta of the reasoning item `item_id`, part `summary_index` of its
  // summary: a thinking delta while no answer was written.
  void write_responses_summary(std::string_view item_id, uint64_t summary_index, std::string_view text,
                               SseFrames& out);
  void openai_responses_to_anthropic(const util::Json& event, SseFrames& out);
  // What the reconciliation of one completion's output counts from block to block: the key the
  // next tool call takes, and the reasoning items without an id met so far.
  struct ReconcileCounts {
    uint64_t next_tool_key = 0;
    uint64_t unnamed_reasoning = 0;
  };
  void reconcile_openai_responses_output_block(const util::Json& block, ReconcileCounts& counts,
                                               SseFrames& out);
  void anthropic_to_openai_responses(const util::Json& event, SseFrames& out);
  void finish_openai_responses(SseFrames& out);
  void start_openai_responses(SseFrames& out);
  std::string responses_event(util::Json event);
  // Writes one delta event in place.
  void responses_delta_event(SseFrames& out, std::string_view type, const ResponsesItemState& item,
                             std::string_view delta);
  ResponsesItemState& open_responses_item(uint64_t block_index, ResponsesItemState item,
                                          SseFrames& out);
  void close_responses_item(ResponsesItemState& item, SseFrames& out);
  // The item opened for the Anthropic block `block_index` and not finished yet, if any.
  ResponsesItemState* unfinished_responses_item(uint64_t block_index);
  void close_open_thinking_block(SseFrames& out);
  uint64_t open_thinking_block(std::string_view item_id, SseFrames& out);
  void finish_reasoning_item(const util::Json& item, uint64_t& unnamed_seen, SseFrames& out);
  [[nodiscard]] bool answer_started() const { return text_started_ || !openai_tools_.empty(); }

  TransformMode mode_;
  std::string model_;
  Stamps stamps_;
  SseEventBuffer buffer_;
  SseFrames dropped_;  // frames of events read after the client's stream closed, thrown away
  std::string message_id_;
  std::string response_id_;
  std::optional<std::string> stop_reason_;
  int64_t created_ = 0;
  UsageState usage_;
  std::map<uint64_t, OpenAiToolState> openai_tools_;
  std::map<uint64_t, AnthropicToolState> anthropic_tools_;
  std::map<std::string, std::string, std::less<>> item_names_;
  std::map<std::string, std::string, std::less<>> item_call_ids_;
  std::vector<std::string> shown_reasoning_items_;  // by id, "" for an item without one
  uint64_t unnamed_reasoning_done_ = 0;  // reasoning items without an id finished by a done event
  uint64_t reasoning_summary_index_ = 0;
  std::map<uint64_t, ResponsesItemState> responses_items_;  // by upstream block index
  std::vector<util::Json> responses_output_;                 // finished items by output index
  std::vector<std::string> custom_tool_names_;
  std::string item_id_suffix_;
  uint64_t sequence_number_ = 0;
  uint64_t chat_tool_calls_ = 0;
  // Chat client: the first chunk written names the assistant role, as a Chat provider's does;
  // an SDK that builds the final message from the chunks refuses a stream without it.
  bool chat_role_named_ = false;
  std::optional<uint64_t> text_block_index_;
  std::optional<uint64_t> reasoning_block_index_;
  uint64_t next_block_index_ = 0;
  bool message_started_ = false;
  bool text_started_ = false;
  bool text_stopped_ = false;
  bool reasoning_started_ = false;
  bool reasoning_stopped_ = false;
  std::string reasoning_item_id_;  // the Responses reasoning item the open thinking block shows
  // Chat upstream: the finish reason arrived; the close waits for the usage chunk, [DONE] or
  // the end of the body so the client's final usage is the provider's.
  bool finish_pending_ = false;
  bool finish_chunk_written_ = false;  // Chat client: the chunk with the finish reason went out
  bool finished_ = false;
  std::optional<std::string> failure_;
  bool failed_ = false;
};

// A shared empty object, for members that read as {} when absent.
const util::Json& empty_json_object();
// An event's `index` when it is a non-negative integer, else 0.
uint64_t event_block_index(const util::Json& event);
// An Anthropic content_block_delta `event` whose delta (`delta`, of type `delta_type`) is a
// text, thinking or argument delta, as AnthropicDelta reads it quickly; none for any other delta.
std::optional<AnthropicDelta> parsed_anthropic_delta(const util::Json& event, std::string_view delta_type,
                                                     const util::Json& delta);

// `text` with every occurrence of `from` replaced by `to` (`from` must not be empty).
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace stream
