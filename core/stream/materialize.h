// Collapses an event stream into the one reply body the same upstream returns when it does not
// stream, in the stream's own dialect. The collapse takes one parsed event at a time, so a relay
// that already parsed each event feeds it as the stream goes and nothing is read twice; a whole
// buffered text is read through the same collapse. No reply when the stream holds no JSON data
// event (the caller then answers "failed to materialize upstream streaming response").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/api_protocol.h"
#include "core/stream/quick_events.h"
#include "core/stream/stamps.h"
#include "core/util/json.h"

namespace stream {

// One dialect's collapse: the reply built up from the JSON data events added so far.
class DialectCollapse {
 public:
  virtual ~DialectCollapse() = default;
  virtual void add(const util::Json& event) = 0;
  // A Chat chunk read quickly; only a Chat stream's collapse is given one.
  virtual void add_chunk(const ChatChunk& /*chunk*/) {}
  // An Anthropic content_block_delta read quickly; only an Anthropic stream's collapse is
  // given one.
  virtual void add_delta(const AnthropicDelta& /*delta*/) {}
  // A Responses text delta read quickly; only a Responses stream's collapse is given one.
  virtual void add_text_delta(const ResponsesTextDelta& /*delta*/) {}
  // The reply body; called once, after the last event.
  virtual std::string reply() = 0;
};

// `stamps` gives the creation time and ids a reply gets when its stream named none.
std::unique_ptr<DialectCollapse> make_anthropic_collapse(Stamps stamps = {});
std::unique_ptr<DialectCollapse> make_chat_collapse(Stamps stamps = {});
std::unique_ptr<DialectCollapse> make_responses_collapse(Stamps stamps = {});

// A stream's collapse together with how much of the stream's text the added events stand for.
// A relay adds each event it read and records where that event ends in the text it keeps; the
// reply is then made from the kept text without parsing that part again, reading only the rest.
//
// A relay feeds its collapse for as long as the stream runs, and a client that reads slowly
// keeps the stream running: what the collapse holds for the reply (the texts added, or the
// frames kept) is bounded by kMaxHeldBytes. Past it the collapse gives up, and the reply is
// made from the kept text, which a long stream's stored copy holds compressed meanwhile.
class StreamCollapse {
 public:
  static constexpr size_t kMaxHeldBytes = 256 * 1024;

  explicit StreamCollapse(ApiProtocol protocol, Stamps stamps = {});

  [[nodiscard]] ApiProtocol protocol() const { return protocol_; }
  // One JSON data event of the stream, whose text (`text_size` bytes) bounds what the
  // collapse keeps of it.
  void add(const util::Json& event, size_t text_size);
  // One Chat chunk read quickly (see ChatChunk), for the collapse of a Chat stream.
  void add(const ChatChunk& chunk);
  // One Anthropic delta read quickly (see AnthropicDelta), for the collapse of an Anthropic stream.
  void add(const AnthropicDelta& delta);
  // One Responses text delta read quickly (see ResponsesTextDelta), for the collapse of a
  // Responses stream.
  void add(const ResponsesTextDelta& delta);
  // One frame the gateway wrote into the stream this collapse stands for: the delta its builder
  // noted, or else the frame's text. Frames are only kept here, in order and compactly (a
  // delta's text, the few other frames whole), and added when the reply is made: the writer of
  // the frames neither parses nor reads anything back. A frame the whole text's reader might cut
  // differently (not one event block ending in a blank line, or with a "\r") makes the collapse
  // give up. Nothing is kept once the collapse is closed or given up. A collapse fed frames is
  // fed nothing else.
  void add_frame(std::string_view frame, const NotedFrame* noted);
  // The added events stand for the first `end` bytes of the kept text.
  void cover(size_t end) { covered_ = end; }
  // The relay's reading and the kept text went apart: the whole text is collapsed instead.
  // What was added is let go at once.
  void give_up();
  [[nodiscard]] bool usable() const { return usable_; }
  // The relay hands the collapse over (to be finished elsewhere) and feeds it no more: from
  // then on nothing it adds counts against kMaxHeldBytes.
  void close() { closed_ = true; }
  [[nodiscard]] bool closed() const { return closed_; }

  // The reply of the stream whose whole kept text is `text`: the events added stand for its
  // first bytes, up to the last cover(), and the rest is read here. Exactly materialize_stream_response of
  // `text`. Called once; closes the collapse.
  std::optional<std::string> reply_for(std::string_view text);

 private:
  // Reads every JSON data event of `text` into the collapse.
  void read_text(std::string_view text);
  // Counts `bytes` more held for a relay's feeding; gives up past kMaxHeldBytes.
  void hold(size_t bytes);
  std::optional<std::string> reply();

  ApiProtocol protocol_;
  Stamps stamps_;
  std::unique_ptr<DialectCollapse> dialect_;
  // Adds the frames kept by add_frame, in order, and lets them go.
  void add_kept_frames();
  // Empties the frames kept and gives their memory back.
  void let_go_of_kept_frames();

  // The frames kept, their texts in kept_text_: each a noted delta (its text, its kind, and an
  // Anthropic block's index or the position of its names in names_) or a whole frame.
  struct KeptFrame {
    size_t from = 0;
    size_t size = 0;
    uint64_t index = 0;
    std::optional<NotedFrame::Kind> noted;  // none: a whole frame
  };
  // The names a noted Chat chunk or Responses delta carries besides its text (a chunk's id,
  // model, creation time and tool call; a delta's item id), kept once for every run of frames
  // that name the same.
  struct KeptNames {
    std::string id;
    std::string model;
    int64_t created = 0;
    uint64_t call = 0;  // a Chat tool call's index
  };
  // The position in names_ of `noted`'s names, added when they differ from the last ones.
  size_t names_of(const NotedFrame& noted);
  std::vector<KeptFrame> kept_;
  std::string kept_text_;
  std::vector<KeptNames> names_;
  size_t covered_ = 0;
  size_t held_ = 0;
  bool any_event_ = false;
  bool usable_ = true;
  bool closed_ = false;
};

// Turns "\r\n" into "\n", then collapses the stream in `protocol`'s dialect.
std::optional<std::string> materialize_stream_response(ApiProtocol protocol,
                                                       std::string_view stream_text,
                                                       Stamps stamps = {});

}  // namespace stream
