// Server-sent-event wire rules shared by every stream reader and writer: where an event ends,
// how its data payload is read, how the gateway frames the events it writes, and generated ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/stream/quick_events.h"
#include "core/util/json.h"

namespace stream {

class StreamCollapse;

// Where one event block ends: the delimiter's start and its length ("\n\n" = 2, "\r\n\r\n" = 4).
struct SseBoundary {
  size_t position = 0;
  size_t delimiter_length = 0;
  bool operator==(const SseBoundary&) const = default;
};

// The earliest "\n\n" or "\r\n\r\n" in `text` starting at or after `start`, whichever starts
// first, looking at newlines only from `scan_from` on (scan_from >= start); absent when neither
// occurs. Callers that already searched a prefix pass where that search can safely resume, so
// no byte is examined twice.
std::optional<SseBoundary> next_sse_event_boundary_from(std::string_view text, size_t start,
                                                        size_t scan_from);

// The largest event block a stream reader holds (one line, or all the data lines of one event
// joined, fit inside it). A provider stream with a longer event is broken off instead of
// letting one event take the gateway's memory.
inline constexpr size_t kMaxSseEventBytes = 16 * 1024 * 1024;

// Cuts growing stream text into event blocks. Holds only the unterminated rest between feeds,
// and resumes the boundary search where the previous feed stopped. An event longer than the
// bound overflows the buffer: what it held is released and later feeds are ignored.
class SseEventBuffer {
 public:
  explicit SseEventBuffer(size_t max_event_bytes = kMaxSseEventBytes) : max_event_bytes_(max_event_bytes) {}

  // Appends `chunk` and calls `on_block(std::string_view)` for every complete block, in order.
  // An `on_block(std::string_view, size_t)` also gets where the block's delimiter ends within
  // `chunk` (a block completes only with bytes of the chunk that completes it). The view is
  // valid only during the call; `on_block` must not feed this buffer.
  template <typename OnBlock>
  void feed(std::string_view chunk, OnBlock&& on_block) {
    if (overflowed_) return;
    const size_t held = buffer_.size();
    // Spare bytes after the text, so that a block's payload is read where it stands (see
    // padded); reserved with the buffer's own growth, not per block.
    buffer_.reserve(held + chunk.size() + kEventReadPadding);
    buffer_.append(chunk.data(), chunk.size());
    std::string_view text(buffer_);
    size_t start = 0;
    size_t from = scan_from_;
    while (auto boundary = next_sse_event_boundary_from(text, start, from)) {
      if (boundary->position - start > max_event_bytes_) {
        overflow();
        return;
      }
      const size_t end = boundary->position + boundary->delimiter_length;
      if constexpr (std::is_invocable_v<OnBlock&, std::string_view, size_t>) {
        on_block(text.substr(start, boundary->position - start), end > held ? end - held : 0);
      } else {
        on_block(text.substr(start, boundary->position - start));
      }
      start = end;
      from = start;
    }
    if (start > 0) buffer_.erase(0, start);
    if (buffer_.size() > max_event_bytes_ + 3) {
      overflow();
      return;
    }
    // A delimiter that is still incomplete can begin at most three bytes before the end.
    scan_from_ = buffer_.size() > 3 ? buffer_.size() - 3 : 0;
  }

  // True once an event outgrew the bound.
  [[nodiscard]] bool overflowed() const { return overflowed_; }
  // True when the unterminated rest holds nothing but white space.
  [[nodiscard]] bool rest_is_blank() const;
  // Moves the unterminated rest out (leaving the buffer empty).
  std::string take_rest();
  [[nodiscard]] const std::string& rest() const { return buffer_; }
  // Whether `view`, a part of a block handed to on_block, may be read with kEventReadPadding
  // bytes past its end (see ChatChunk::read); during that call only.
  [[nodiscard]] bool padded(std::string_view view) const {
    return padded_within(view, std::string_view(buffer_.data(), buffer_.capacity()));
  }

 private:
  void overflow();

  std::string buffer_;
  size_t scan_from_ = 0;
  size_t max_event_bytes_;
  bool overflowed_ = false;
};

// The frames written for a client by one call, appended to one text with where each ends: a
// relay sends them with one write, and no frame needs a string of its own. Kept from call to
// call, its memory is reused.
class SseFrames {
 public:
  void push_back(std::string_view frame) {
    text_.append(frame);
    end_frame();
  }
  void emplace_back(std::string_view frame) { push_back(frame); }
  // A frame written in place: appended to text(), then ended with end_frame().
  std::string& text() { return text_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  void end_frame() {
    ends_.push_back(text_.size());
    if (collapse_ != nullptr) feed_last_frame();
  }
  // Hands each frame, as it ends, to `collapse`, the collapse of the client's stream these
  // frames are written into (see StreamCollapse::add_frame); null stops it. The stored copy of
  // the stream is then not read back from the client's text.
  void feed(StreamCollapse* collapse) { collapse_ = collapse; }
  // Called by a builder before it ends a frame it wrote from a delta (see NotedFrame): the
  // collapse takes the delta as it is instead of reading the frame back.
  void note(const NotedFrame& noted) {
    if (collapse_ == nullptr) return;
    noted_ = noted;
    has_note_ = true;
  }
  [[nodiscard]] bool empty() const { return ends_.empty(); }
  [[nodiscard]] size_t size() const { return ends_.size(); }
  void clear() {
    text_.clear();
    ends_.clear();
  }
  // Each frame as a string of its own.
  [[nodiscard]] std::vector<std::string> split() const;

 private:
  void feed_last_frame();

  std::string text_;
  std::vector<size_t> ends_;
  StreamCollapse* collapse_ = nullptr;
  NotedFrame noted_;
  bool has_note_ = false;
};

// True when every quoted "KEY" in `text` is followed by a colon and null (white space
// allowed). In a JSON text without \u escapes no member KEY can then hold anything but null:
// the cheap test that spares parsing an event that cannot carry what is looked for.
bool every_member_null(std::string_view text, std::string_view key);

// True when `text` holds nothing but Unicode white space.
bool is_blank(std::string_view text) noexcept;

// The data payload of one event block: the values of its "data:" lines, trimmed, joined with
// "\n". A block with a single data line yields a view into `block`; otherwise the joined text
// is built in `scratch` and the view points there.
std::string_view sse_data_payload(std::string_view block, std::string& scratch);

// What one event block carries.
enum class SsePayloadKind { Empty, Done, Json, Invalid };

struct SsePayload {
  SsePayloadKind kind = SsePayloadKind::Empty;
  util::Json value;  // set when kind == Json
};

// Reads a block's payload and parses it: empty, the "[DONE]" marker, a JSON value, or text
// that does not parse.
SsePayload read_sse_payload(std::string_view block);
// The same for a data payload already taken out of its block (see sse_data_payload), read
// into `out`.
void read_sse_data(std::string_view data, SsePayload& out);

// Calls `visit(block)` for each event block of a whole stream text (already "\n" line ends)
// that is not blank, in order.
template <class Visit>
void for_each_sse_block(std::string_view text, Visit&& visit) {
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t cut = text.find("\n\n", pos);
    const std::string_view block = cut == std::string_view::npos ? text.substr(pos) : text.substr(pos, cut - pos);
    if (!is_blank(block)) visit(block);
    if (cut == std::string_view::npos) break;
    pos = cut + 2;
  }
}

// The JSON values of every data payload of a whole stream text (already "\n" line ends), in
// order; empty, "[DONE]" and unparsable payloads are left out.
std::vector<util::Json> sse_data_events(std::string_view text);

// Appends `text` as a compact JSON string literal, byte for byte as `util::dump_json` writes
// it. The hot frames (text and argument deltas) are written with this directly instead of
// building and dumping a JSON object for every upstream event. False when `text` is not valid
// UTF-8: what is written then reads back as another text.
bool append_json_string(std::string& out, std::string_view text);

// Appends `value` in decimal, as the JSON writer writes an unsigned integer.
void append_decimal(std::string& out, uint64_t value);

// "event: NAME\ndata: JSON\n\n"
std::string anthropic_event(std::string_view name, util::Json value);

// "data: JSON\n\n" with one chat completion chunk; no `usage` key when `usage` is absent.
std::string openai_chat_chunk(std::string_view id, int64_t created, std::string_view model,
                              util::Json delta, util::Json finish_reason,
                              std::optional<util::Json> usage);
// The same chunk with a delta of one text member {KEY: text} and no finish reason or usage,
// written in place at the end of `out` (one is sent for nearly every upstream event); with
// `with_role` the delta also holds "role": "assistant", after KEY as the JSON writer orders
// keys (KEY is "content" or "reasoning_content"). False when a text written is not valid
// UTF-8 (see append_json_string).
bool append_openai_chat_text_chunk(std::string& out, std::string_view id, int64_t created,
                                   std::string_view model, std::string_view key, std::string_view text,
                                   bool with_role = false);
// The same chunk with a delta of one tool call's argument text,
// {"tool_calls":[{"function":{"arguments":ARGUMENTS},"index":CALL}]}.
bool append_openai_chat_tool_arguments_chunk(std::string& out, std::string_view id, int64_t created,
                                             std::string_view model, uint64_t call, std::string_view arguments);

// "data: JSON\n\n": one plain data line, as OpenAI streams frame every event.
std::string sse_data_frame(const util::Json& value);
// A Responses event: a plain data frame.
std::string openai_responses_event(util::Json value);

// The end marker of a chat completions stream.
inline constexpr std::string_view kSseDoneFrame = "data: [DONE]\n\n";

// Current UTC time in nanoseconds as lowercase hex; callers add the dialect prefix.
std::string nanoid_like();

}  // namespace stream
