// One provider stream as a relay reads it: the text is cut into events once and each event's
// payload is parsed at most once, then shown to the observer and, for a stream translated
// into the client's dialect, to the translator. In a stream relayed in its own dialect an
// event the observer provably ignores is not parsed at all.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/api_protocol.h"
#include "core/stream/materialize.h"
#include "core/stream/observer.h"
#include "core/stream/sse.h"
#include "core/stream/transformer.h"

namespace stream {

class RelayedStream {
 public:
  using Flags = SseStreamObserver::Flags;

  // `hide_usage_chunks`: a Chat stream relayed to a client that did not ask for usage; its
  // usage-only chunk (there because the gateway asked for it) is left out.
  RelayedStream(ApiProtocol upstream, std::optional<CrossProtocolStreamTransformer> translator,
                bool hide_usage_chunks = false);

  // Reads one piece of decoded upstream text. What the client gets from it is appended to
  // `out`: the translated frames, or, when usage chunks are hidden, the piece's complete events
  // without the usage-only ones (a plain relay passes the provider's own bytes and gets
  // nothing here). Nothing after an error event is read; error_end() tells where it ended.
  Flags push(std::string_view text, std::string& out);
  // The provider's body has ended: a non-blank unterminated rest is read as one last event,
  // then the translator closes the client's stream; `out` as for push. With `observe_rest`
  // false the observer does not see the rest (a read failed after the end event: the answer
  // was whole, only the translation is closed).
  Flags finish(std::string& out, bool observe_rest = true);

  // The client has gone with its whole answer; what the provider still sends is read for the
  // observer alone (the usage a provider reports after the client's last event): nothing more
  // is translated, given out or added to the stored copies.
  void stop_giving_out() { giving_out_ = false; }

  // Adds every JSON event read to `collapse`, the stored copy of the text the relay keeps: the
  // provider's text when translating, else the client's. Each event is then parsed, and the
  // collapse learns where in the kept text the events it has end (see StreamCollapse).
  void collect(std::shared_ptr<StreamCollapse> collapse);
  // Adds every frame written for the client of a translated stream to `collapse`, the stored
  // copy of the client's text (everything the relay gives out, in order), as the translator
  // writes it: the builders note the deltas, so nothing is read twice. A collapse of another
  // dialect than the client's, or of a stream not translated, is left unfed and reads the text.
  void collect_client(std::shared_ptr<StreamCollapse> collapse);

  [[nodiscard]] const SseStreamObserver& observer() const { return observer_; }
  [[nodiscard]] const CrossProtocolStreamTransformer* translator() const {
    return translator_ ? &*translator_ : nullptr;
  }
  // The dialect the client reads.
  [[nodiscard]] ApiProtocol client_protocol() const {
    return translator_ ? translator_->client_protocol() : observer_.protocol();
  }
  [[nodiscard]] bool hides_usage_chunks() const { return hide_usage_chunks_; }
  // True once one event outgrew kMaxSseEventBytes: nothing after it is read.
  [[nodiscard]] bool overflowed() const { return events_.overflowed(); }
  // The bound the provider's stream broke, if any: one event too long to hold, or (translated)
  // one tool call's arguments too long.
  [[nodiscard]] std::optional<std::string> broken_bound() const;

 private:
  // One complete event block; `end` is where it ends (delimiter included) within the piece.
  void read_event(std::string_view block, size_t end, std::string& out, Flags& flags);
  void flush_frames(std::string& out);
  // How an event was read: not at all (nothing needed it), parsed in full, or quickly (as a
  // Chat chunk, an Anthropic delta or a Responses text delta).
  enum class Read { Skipped, Parsed, ChatChunk, AnthropicDelta, ResponsesTextDelta };
  // Adds the block's payload (read) to the collapse and records that the kept text is covered
  // up to `kept_end`.
  void collect_event(std::string_view block, bool add, Read read, size_t kept_end);

  SseEventBuffer events_;
  SseStreamObserver observer_;
  std::optional<CrossProtocolStreamTransformer> translator_;
  // Reused from event to event: the joined data lines, the parsed payload, translated frames.
  std::string scratch_;
  SsePayload payload_;
  // A Chat stream's chunks are read quickly where they can be (see ChatChunk): when every
  // reader of the stream takes such a chunk.
  bool quick_chat_ = false;
  ChatChunk chunk_;
  // The same for an Anthropic stream's text, thinking and argument deltas.
  bool quick_anthropic_ = false;
  AnthropicDelta delta_;
  // And for a Responses stream's text deltas.
  bool quick_responses_ = false;
  ResponsesTextDelta text_delta_;
  SseFrames frames_;
  // Hiding usage chunks: the piece being read and, from earlier pieces, the start of an event
  // still incomplete.
  bool hide_usage_chunks_ = false;
  bool giving_out_ = true;
  std::string_view piece_;
  size_t piece_from_ = 0;
  std::string held_;
  // The stored copy's collapse, and the bytes of provider text pushed before the current piece.
  std::shared_ptr<StreamCollapse> collapse_;
  size_t pushed_before_ = 0;
  // Hiding usage chunks: the bytes given to the client so far (the text kept is theirs).
  size_t given_ = 0;
  // The collapse of the client's text, fed by frames_, and the bytes of frames given out so far.
  std::shared_ptr<StreamCollapse> client_collapse_;
  size_t framed_ = 0;
};

// A Chat chunk that carries usage and no choice: the one the provider adds when asked to.
// `payload` is the block's payload, read.
bool is_usage_only_chunk(std::string_view block, const SsePayload& payload);

}  // namespace stream
