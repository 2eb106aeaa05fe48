// Event boundaries, data payloads and framing of server-sent events.
#include "core/stream/sse.h"

#include <cstring>

#include "core/stream/materialize.h"
#include "core/util/ids.h"
#include "core/util/text.h"
#include "core/util/word_scan.h"

namespace stream {

// Positions are absolute within `text`: in "a\r\n\r\nb" the newline at 2 gives {1, 4}, so the next
// event begins at 5. A search resumed after more text arrives must have `scan_from` no later than
// the first newline of a delimiter cut short. The longest such tail, "\r\n\r", has its newline two
// bytes before the end, so stepping back two bytes is enough.
std::optional<SseBoundary> next_sse_event_boundary_from(std::string_view text, size_t start,
                                                        size_t scan_from) {
  const char* data = text.data();
  const size_t size = text.size();
  size_t j = scan_from < start ? start : scan_from;
  // Every delimiter holds a newline at its first or second byte, so visiting the newlines in
  // order finds the earliest delimiter: at newline j, "\r\n\r\n" would start at j - 1 and
  // "\n\n" at j; no delimiter can start earlier than that without an earlier newline.
  while (j < size) {
    const void* hit = std::memchr(data + j, '\n', size - j);
    if (hit == nullptr) return std::nullopt;
    j = static_cast<size_t>(static_cast<const char*>(hit) - data);
    // `j > start` keeps a carriage return belonging to the text before `start` out of the match,
    // and avoids reading before the first byte when j is 0.
    if (j > start && data[j - 1] == '\r' && j + 2 < size && data[j + 1] == '\r' &&
        data[j + 2] == '\n') {
      return SseBoundary{j - 1, 4};
    }
    // This also takes "\r\n\n", whose first carriage return then stays at the end of the block;
    // sse_data_payload strips it from the line.
    if (j + 1 < size && data[j + 1] == '\n') return SseBoundary{j, 2};
    ++j;
  }
  return std::nullopt;
}

// Call only right after a frame's end was added to `ends_` and with `collapse_` set: both are used
// unchecked. The frame runs from the previous end, or from 0 for the first one. The note describes
// this frame alone, so it is cleared before another frame can pick it up.
void SseFrames::feed_last_frame() {
  const size_t from = ends_.size() > 1 ? ends_[ends_.size() - 2] : 0;
  collapse_->add_frame(std::string_view(text_).substr(from, ends_.back() - from), has_note_ ? &noted_ : nullptr);
  has_note_ = false;
}

std::vector<std::string> SseFrames::split() const {
  std::vector<std::string> out;
  out.reserve(ends_.size());
  size_t from = 0;
  // Ends of 5 and 12 give the frames [0, 5) and [5, 12); text after the last recorded end belongs
  // to no frame and is not returned.
  for (size_t end : ends_) {
    out.emplace_back(text_, from, end - from);
    from = end;
  }
  return out;
}

// A textual check that spares a parse, so doubt counts as false: the key inside a string value or
// a longer name (`prompt_usage` for `usage`) fails the quote test, although no such member need be
// set. Text without the key gives true.
bool every_member_null(std::string_view text, std::string_view key) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + key.size())) {
    size_t i = at + key.size();
    if (at == 0 || text[at - 1] != '"' || i >= text.size() || text[i] != '"') return false;
    ++i;
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') return false;
    ++i;
    while (i < text.size() && blank(text[i])) ++i;
    if (text.substr(i, 4) != "null") return false;
  }
  return true;
}

bool is_blank(std::string_view text) noexcept { return util::trim(text).empty(); }

bool SseEventBuffer::rest_is_blank() const { return is_blank(buffer_); }

void SseEventBuffer::overflow() {
  overflowed_ = true;
  std::string().swap(buffer_);  // gives the memory back, not just the length
  scan_from_ = 0;
}

// A moved-from string has no guaranteed content, hence the explicit clear; the scan position
// pointed into the old text and must restart with it.
std::string SseEventBuffer::take_rest() {
  std::string rest = std::move(buffer_);
  buffer_.clear();
  scan_from_ = 0;
  return rest;
}

// The result points into `block` when there is at most one data line, else into `scratch`, so it
// holds only while both stay unchanged. "data: a\ndata: b" gives "a\nb"; a block without data
// lines gives an empty view.
std::string_view sse_data_payload(std::string_view block, std::string& scratch) {
  std::string_view first;
  size_t count = 0;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t newline = block.find('\n', pos);
    std::string_view line = newline == std::string_view::npos ? block.substr(pos)
                                                              : block.substr(pos, newline - pos);
    pos = newline == std::string_view::npos ? block.size() : newline + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 5 || line.compare(0, 5, "data:") != 0) continue;
    std::string_view value = util::trim(line.substr(5));
    if (count == 0) {
      first = value;
    } else {
      // The first value is copied only once a second line shows up. assign also drops what an
      // earlier event left in `scratch`.
      if (count == 1) scratch.assign(first);
      scratch.push_back('\n');
      scratch.append(value);
    }
    ++count;
  }
  if (count <= 1) return first;
  return scratch;
}

SsePayload read_sse_payload(std::string_view block) {
  std::string scratch;
  SsePayload out;
  read_sse_data(sse_data_payload(block, scratch), out);
  return out;
}

// `out` may be reused from event to event, so each outcome sets both members; otherwise a previous
// event's value would linger beside a kind that has none.
void read_sse_data(std::string_view data, SsePayload& out) {
  out.kind = SsePayloadKind::Empty;
  if (data.empty()) {
    out.value = nullptr;
    return;
  }
  if (data == "[DONE]") {
    out.kind = SsePayloadKind::Done;
    out.value = nullptr;
    return;
  }
  auto parsed = util::parse_json(data);
  if (!parsed) {
    out.kind = SsePayloadKind::Invalid;
    out.value = nullptr;
    return;
  }
  out.kind = SsePayloadKind::Json;
  out.value = std::move(parsed).value();
}

std::vector<util::Json> sse_data_events(std::string_view text) {
  std::vector<util::Json> events;
  for_each_sse_block(text, [&](std::string_view block) {
    SsePayload payload = read_sse_payload(block);
    if (payload.kind == SsePayloadKind::Json) events.push_back(std::move(payload.value));
  });
  return events;
}

std::string anthropic_event(std::string_view name, util::Json value) {
  std::string json = util::dump_json(value);
  std::string out;
  out.reserve(name.size() + json.size() + 17);
  out.append("event: ").append(name).append("\ndata: ").append(json).append("\n\n");
  return out;
}

// Appends a complete quoted string in either case; the result tells whether it stands for exactly
// `text` (true) or for a repaired version (false).
bool append_json_string(std::string& out, std::string_view text) {
  // Text that is not valid UTF-8 gets the dump helper's replacement rule.
  if (!util::is_valid_utf8(text)) {
    out.append(util::dump_json(util::Json(text)));
    return false;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes from `plain_from` up to `i` need no escape and are not yet written. For a"b the quote at
  // 1 flushes a, moves `plain_from` to 2 and writes \"; the final append adds b.
  size_t plain_from = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain text is passed over eight bytes at a time. Bytes of multi-byte characters (0x80
    // and up) never need escaping.
    while (i + 8 <= text.size() && !util::word_scan::has_json_escape(util::word_scan::load_word(bytes + i))) i += 8;
    // The eight-byte steps can land exactly on the end, where there is no byte left to read.
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xf]);
    }
  }
  out.append(text.substr(plain_from));
  out.push_back('"');
  return true;
}

void append_decimal(std::string& out, uint64_t value) {
  // The largest 64-bit value has 20 digits. They are filled from the back, 507 as 7, 0, 5, and the
  // do-while writes one digit even for 0.
  char digits[20];
  size_t at = sizeof(digits);
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(digits + at, sizeof(digits) - at);
}

namespace {

// Everything of a chat completion chunk after its delta, written by hand in ascending key
// order as the generic JSON writer would. False when the id or the model is not valid UTF-8.
bool append_chat_chunk_tail(std::string& out, std::string_view finish_reason, std::string_view id, int64_t created,
                            std::string_view model, const std::optional<util::Json>& usage) {
  // `finish_reason` goes in unescaped, so it must already be JSON: null or a quoted string.
  out.append(",\"finish_reason\":").append(finish_reason);
  out.append(",\"index\":0}],\"created\":").append(std::to_string(created));
  out.append(",\"id\":");
  bool as_is = append_json_string(out, id);
  out.append(",\"model\":");
  // `&=` does not short-circuit, so the model is written even when the id needed repair; `&&`
  // would leave the frame broken.
  as_is &= append_json_string(out, model);
  out.append(",\"object\":\"chat.completion.chunk\"");
  if (usage) out.append(",\"usage\":").append(util::dump_json(*usage));
  out.append("}\n\n");
  return as_is;
}

}  // namespace

std::string openai_chat_chunk(std::string_view id, int64_t created, std::string_view model,
                              util::Json delta, util::Json finish_reason,
                              std::optional<util::Json> usage) {
  std::string out;
  out.reserve(160 + id.size() + model.size());
  out.append("data: {\"choices\":[{\"delta\":").append(util::dump_json(delta));
  // The result is dropped here: this caller is not told when an id or model was repaired.
  append_chat_chunk_tail(out, util::dump_json(finish_reason), id, created, model, usage);
  return out;
}

// The frame is whole even when the result is false. `key` is written ahead of "role", so ascending
// key order holds only for keys sorting before it, as "content" does.
bool append_openai_chat_text_chunk(std::string& out, std::string_view id, int64_t created,
                                   std::string_view model, std::string_view key, std::string_view text,
                                   bool with_role) {
  out.append("data: {\"choices\":[{\"delta\":{");
  bool as_is = append_json_string(out, key);
  out.push_back(':');
  as_is &= append_json_string(out, text);
  if (with_role) out.append(",\"role\":\"assistant\"");
  out.push_back('}');
  as_is &= append_chat_chunk_tail(out, "null", id, created, model, std::nullopt);
  return as_is;
}

bool append_openai_chat_tool_arguments_chunk(std::string& out, std::string_view id, int64_t created,
                                             std::string_view model, uint64_t call, std::string_view arguments) {
  // The arguments fragment is itself a JSON string, so {"a goes out as "{\"a". The call is
  // identified by its index alone; no call id or name is written.
  out.append("data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":");
  bool as_is = append_json_string(out, arguments);
  out.append("},\"index\":");
  append_decimal(out, call);
  out.append("}]}");
  as_is &= append_chat_chunk_tail(out, "null", id, created, model, std::nullopt);
  return as_is;
}

std::string openai_responses_event(util::Json value) { return sse_data_frame(value); }

std::string sse_data_frame(const util::Json& value) {
  std::string json = util::dump_json(value);
  std::string out;
  out.reserve(json.size() + 8);
  out.append("data: ").append(json).append("\n\n");
  return out;
}

std::string nanoid_like() { return util::generated_id_suffix(); }

}  // namespace stream
