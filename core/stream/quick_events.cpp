// The quick reads of stream events and reply usage, through simdjson's On-Demand parser. The
// parser checks only what is read, so every member is read through, the ones not kept included:
// a payload is taken only when each of its values is one the full parser takes too. Reading
// stays cheap where it can: keys and texts holding no backslash are taken where they stand (the
// parser's first pass has checked their bytes), and a Chat chunk is read from where it stops
// repeating the one before it.
#include "core/stream/quick_events.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include <simdjson.h>

namespace stream {

namespace od = simdjson::ondemand;

static_assert(kEventReadPadding >= simdjson::SIMDJSON_PADDING);

// The largest payload a parser keeps its memory for from read to read.
constexpr size_t kKeptCapacity = 1024 * 1024;

// The parser a reader keeps from read to read, and the copy of a payload that has no spare
// bytes after it.
class EventParser {
 public:
  // Starts reading `data` (read where it stands when `padded`); false when the parser refuses
  // it at once.
  bool iterate(std::string_view data, bool padded, od::document& doc) {
    return start(padded ? data.data() : copied({}, data), data.size(), doc);
  }
  // The same for the object whose members are `members` (the text read is a copy of them after
  // an opening brace).
  bool iterate_members(std::string_view members, od::document& doc) {
    return start(copied("{", members), members.size() + 1, doc);
  }
  // The text being read: the payload, or the copy of it.
  const char* text() const { return source_; }
  // Where `at`, a place in the text being read, lies in the payload.
  size_t offset_of(const char* at) const { return static_cast<size_t>(at - source_); }

 private:
  static constexpr size_t kMinCapacity = 1024;
  // Deeper than any value the reads below look into (they give up past kMaxDepth).
  static constexpr size_t kMaxParserDepth = 64;

  // `head` then `text`, copied with room for the bytes a read may look at past them.
  const char* copied(std::string_view head, std::string_view text) {
    const size_t size = head.size() + text.size();
    // A copy grown for a rare large payload gives its memory back at the next small one, and so
    // does a parser (below).
    if (copy_.capacity() > kKeptCapacity + kEventReadPadding && size <= kKeptCapacity) std::string().swap(copy_);
    copy_.reserve(size + kEventReadPadding);
    copy_.assign(head).append(text);
    return copy_.data();
  }

  bool start(const char* text, size_t size, od::document& doc) {
    if (parser_.capacity() > kKeptCapacity && size <= kKeptCapacity) parser_ = od::parser{};
    // Grown in steps, so that a stream of events of every size settles on one allocation; a
    // large payload gets just its size, as the parser's index costs several times the text.
    const size_t wanted = size > kKeptCapacity ? size : std::bit_ceil(std::max(size, kMinCapacity));
    if ((parser_.capacity() < size || parser_.capacity() == 0) &&
        parser_.allocate(wanted, kMaxParserDepth) != simdjson::SUCCESS) {
      return false;
    }
    source_ = text;
    return parser_.iterate(text, size, size + kEventReadPadding).get(doc) == simdjson::SUCCESS;
  }

  od::parser parser_;
  std::string copy_;
  const char* source_ = nullptr;
};

void EventParserDeleter::operator()(EventParser* parser) const { delete parser; }

bool padded_within(std::string_view payload, std::string_view buffer) {
  const auto at = reinterpret_cast<std::uintptr_t>(payload.data());
  const auto from = reinterpret_cast<std::uintptr_t>(buffer.data());
  return at >= from && at + payload.size() + kEventReadPadding <= from + buffer.size();
}

namespace {

// Values nested deeper than this inside a member are left to the full parser.
constexpr int kMaxDepth = 32;

bool ok(simdjson::error_code error) { return error == simdjson::SUCCESS; }

EventParser& parser_of(EventParserPtr& parser) {
  if (!parser) parser.reset(new EventParser);
  return *parser;
}

bool is(od::value& value, od::json_type type) {
  od::json_type actual{};
  return ok(value.type().get(actual)) && actual == type;
}

// Where a string's text ends: its closing quote, the last byte of its token (the token runs from
// the opening quote to the next structural byte, white space between them).
const char* closing_quote(std::string_view token) {
  const char* at = token.data() + token.size() - 1;
  while (*at != '"') --at;
  return at;
}

// One read of a payload: its document, and where the text's next backslash lies. The parser's
// first pass has checked every string (valid UTF-8, no control bytes, closed), so a string with
// no backslash is taken where it stands without a look of its own; the backslash is searched for
// once per stretch of text, not once per string.
class Reading {
 public:
  explicit Reading(EventParser& parser) : parser_(parser) {}

  // The root object of `data`; false when `data` holds none.
  bool open(std::string_view data, bool padded, od::object& root) {
    if (!parser_.iterate(data, padded, doc_)) return false;
    end_ = parser_.text() + data.size();
    checked_from_ = parser_.text();
    next_escape_ = find_escape(checked_from_);
    return ok(doc_.get_object().get(root));
  }
  // The same for the object whose members are `members`.
  bool open_members(std::string_view members, od::object& root) {
    if (!parser_.iterate_members(members, doc_)) return false;
    end_ = parser_.text() + members.size() + 1;
    checked_from_ = parser_.text();
    next_escape_ = find_escape(checked_from_);
    return ok(doc_.get_object().get(root));
  }
  // True once the root value is read when nothing but white space follows it.
  bool at_end() { return doc_.current_location().error() == simdjson::OUT_OF_BOUNDS; }
  od::document& doc() { return doc_; }
  EventParser& parser() { return parser_; }

  // An object's members, each handed to `member(key, value)` in the order they are written
  // (keys decoded, escapes and all); false when the object is not well formed or `member`
  // gives up. `member` reads its value through, whether it keeps it or not.
  template <typename Member>
  bool each_member(od::object& object, Member&& member) {
    for (auto result : object) {
      if (result.error()) return false;
      // Taken by reference: a copy of the field costs more than the rest of a key's reading.
      od::field&& field = std::move(result).value_unsafe();
      od::value& value = field.value();
      // The key ends at the quote before the colon before its value (white space aside).
      const char* key = field.key().raw();
      const char* quote = value.raw_json_token().data() - 1;
      while (*quote != ':') --quote;
      do {
        --quote;
      } while (*quote != '"');
      std::string_view name(key, static_cast<size_t>(quote - key));
      if (!plain(key, quote) && !ok(field.unescaped_key().get(name))) return false;
      if (!member(name, value)) return false;
    }
    return true;
  }

  // Reads `value` through: true when it is one the full parser takes.
  bool well_formed(od::value& value, int depth = 0) {
    od::json_type type{};
    if (!ok(value.type().get(type))) return false;
    switch (type) {
      case od::json_type::object: {
        od::object object;
        return depth < kMaxDepth && ok(value.get_object().get(object)) &&
               each_member(object, [&](std::string_view, od::value& member) { return well_formed(member, depth + 1); });
      }
      case od::json_type::array: {
        od::array array;
        if (depth >= kMaxDepth || !ok(value.get_array().get(array))) return false;
        for (auto result : array) {
          if (result.error()) return false;
          od::value&& element = std::move(result).value_unsafe();
          if (!well_formed(element, depth + 1)) return false;
        }
        return true;
      }
      case od::json_type::string: {
        std::string_view text;
        return string_text(value, text);
      }
      case od::json_type::number: {
        od::number number;
        return ok(value.get_number().get(number));
      }
      case od::json_type::boolean: {
        bool flag;
        return ok(value.get_bool().get(flag));
      }
      case od::json_type::null: {
        bool null = false;
        return ok(value.is_null().get(null)) && null;
      }
    }
    return false;
  }

  // A string value's text: where it stands in the payload when it holds no escape (the value is
  // then passed over by the next step), decoded into the parser's buffer when it does.
  bool string_text(od::value& value, std::string_view& out) {
    const std::string_view token = value.raw_json_token();
    const char* quote = closing_quote(token);
    if (plain(token.data() + 1, quote)) {
      out = std::string_view(token.data() + 1, static_cast<size_t>(quote - token.data() - 1));
      return true;
    }
    return ok(value.get_string().get(out));
  }

  // A string; any other value is left to the full parser.
  bool text(od::value& value, std::optional<std::string_view>& out) {
    return is(value, od::json_type::string) && string_text(value, out.emplace());
  }

  // A string kept as text, or any other value (which reads as no text).
  bool text_or_other(od::value& value, std::optional<std::string_view>& out) {
    return is(value, od::json_type::string) ? text(value, out) : well_formed(value);
  }

  // Null or a string; anything else is left to the full parser.
  bool null_or_text(od::value& value, bool& named, std::optional<std::string_view>& out) {
    named = true;
    return is(value, od::json_type::null) ? well_formed(value) : text(value, out);
  }

  // An array of one element, read by `read_element`; an empty array or a second element is
  // left to the full parser.
  template <typename ReadElement>
  bool single(od::value& value, ReadElement&& read_element) {
    od::array array;
    if (!is(value, od::json_type::array) || !ok(value.get_array().get(array))) return false;
    size_t elements = 0;
    for (auto result : array) {
      if (++elements > 1 || result.error()) return false;
      od::value&& element = std::move(result).value_unsafe();
      if (!read_element(element)) return false;
    }
    return elements == 1;
  }

  // An object whose members go to `member` (see each_member); any other value is left to the
  // full parser.
  template <typename Member>
  bool object_of(od::value& value, Member&& member) {
    od::object object;
    return is(value, od::json_type::object) && ok(value.get_object().get(object)) && each_member(object, member);
  }

 private:
  const char* find_escape(const char* from) const {
    const void* at = std::memchr(from, '\\', static_cast<size_t>(end_ - from));
    return at != nullptr ? static_cast<const char*>(at) : end_;
  }
  // Whether no backslash lies in [from, to). Strings are asked about in the order they are
  // written, so each search goes on from the last backslash found.
  bool plain(const char* from, const char* to) {
    if (from < checked_from_ || next_escape_ < from) next_escape_ = find_escape(from);
    checked_from_ = from;
    return next_escape_ >= to;
  }

  EventParser& parser_;
  od::document doc_;
  const char* end_ = nullptr;
  // The first backslash at or after checked_from_ (end_ when there is none).
  const char* checked_from_ = nullptr;
  const char* next_escape_ = nullptr;
};

// A member that may be named once; false the second time.
bool first_time(unsigned& seen, unsigned bit) {
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

// A number, with its value when it is an integer within the signed 64-bit range (as the
// parsed tree reads it); other numbers read as none.
bool number(od::value& value, std::optional<int64_t>& out) {
  od::number number;
  if (!ok(value.get_number().get(number))) return false;
  if (number.is_int64()) out = number.get_int64();
  return true;
}

// A non-negative integer; anything else is left to the full parser.
bool count(od::value& value, uint64_t& out) {
  od::number number;
  if (!is(value, od::json_type::number) || !ok(value.get_number().get(number))) return false;
  if (number.is_uint64()) {
    out = number.get_uint64();
    return true;
  }
  if (!number.is_int64() || number.get_int64() < 0) return false;
  out = static_cast<uint64_t>(number.get_int64());
  return true;
}

}  // namespace

namespace {

// A chunk's "choices": none, or one whose finish reason and delta are read into `chunk` (a
// second choice is left to the full parser). `seen` holds the members named so far.
bool read_choices(Reading& r, od::value& value, unsigned& seen, ChatChunk& chunk) {
  // A call's function: its argument text only (a name is left to the full parser).
  auto function_member = [&](std::string_view key, od::value& value) {
    if (key == "arguments") {
      std::optional<std::string_view> arguments;
      if (!first_time(seen, 1u << 13) || !r.text(value, arguments)) return false;
      chunk.tool_arguments = *arguments;
      return true;
    }
    return key != "name" && r.well_formed(value);
  };
  // The one call: its index and function (an id is left to the full parser).
  auto call_member = [&](std::string_view key, od::value& value) {
    if (key == "index") return first_time(seen, 1u << 11) && count(value, chunk.tool_index);
    if (key == "function") return first_time(seen, 1u << 12) && r.object_of(value, function_member);
    return key != "id" && r.well_formed(value);
  };
  auto delta_member = [&](std::string_view key, od::value& value) {
    if (key == "content") return first_time(seen, 1u << 8) && r.null_or_text(value, chunk.has_content, chunk.content);
    if (key == "reasoning_content") {
      return first_time(seen, 1u << 9) && r.null_or_text(value, chunk.has_reasoning, chunk.reasoning);
    }
    if (key == "tool_calls") {
      // One call, with its index and argument text; a second call is left to the full parser.
      if (!first_time(seen, 1u << 10) ||
          !r.single(value, [&](od::value& call) { return r.object_of(call, call_member); })) {
        return false;
      }
      chunk.has_tool_arguments = (seen & (1u << 11)) != 0 && (seen & (1u << 13)) != 0;
      return chunk.has_tool_arguments;
    }
    return key != "usage" && r.well_formed(value);
  };
  auto choice_member = [&](std::string_view key, od::value& value) {
    if (key == "finish_reason") {
      return first_time(seen, 1u << 6) && r.null_or_text(value, chunk.has_finish_reason, chunk.finish_reason);
    }
    if (key == "delta") return first_time(seen, 1u << 7) && r.object_of(value, delta_member);
    return r.well_formed(value);
  };
  od::array choices;
  if (!is(value, od::json_type::array) || !ok(value.get_array().get(choices))) return false;
  for (auto result : choices) {
    if (chunk.has_choice || result.error()) return false;
    od::value&& choice = std::move(result).value_unsafe();
    if (!r.object_of(choice, choice_member)) return false;
    chunk.has_choice = true;
  }
  return true;
}

// The place of `text`, a string read, within the `size` bytes from `from`; none when it lies
// elsewhere (decoded into the parser's buffer).
std::optional<std::pair<size_t, size_t>> place_in(const char* from, size_t size, std::string_view text) {
  if (text.data() < from || text.data() + text.size() > from + size) return std::nullopt;
  return std::pair<size_t, size_t>(static_cast<size_t>(text.data() - from), text.size());
}

}  // namespace

bool ChatChunk::read(std::string_view data, bool padded) {
  // The prefix ends where a key starts: the rest is read as an object only when it opens with
  // one (a brace there would close the members after a comma). A read that resumed and failed
  // is done again from the start: whether a chunk is read quickly never depends on the chunks
  // read before it.
  const bool resuming = !prefix_.empty() && data.size() > prefix_.size() && data[prefix_.size()] == '"' &&
                        data.starts_with(prefix_);
  return (resuming && read_from(data, padded, true)) || read_from(data, padded, false);
}

bool ChatChunk::read_from(std::string_view data, bool padded, bool resuming) {
  has_choice = false;
  has_finish_reason = false;
  finish_reason.reset();
  has_content = false;
  content.reset();
  has_reasoning = false;
  reasoning.reset();
  has_tool_arguments = false;
  tool_index = 0;
  tool_arguments = {};

  Reading r(parser_of(parser_));
  unsigned seen = 0;
  auto chunk_member = [&](std::string_view key, od::value& value) {
    if (key == "id") return first_time(seen, 1u << 0) && r.text_or_other(value, id);
    if (key == "model") return first_time(seen, 1u << 1) && r.text_or_other(value, model);
    if (key == "created") {
      if (!first_time(seen, 1u << 2)) return false;
      return is(value, od::json_type::number) ? number(value, created) : r.well_formed(value);
    }
    if (key == "usage") {
      null_usage = true;
      return first_time(seen, 1u << 3) && is(value, od::json_type::null) && r.well_formed(value);
    }
    if (key == "error") return first_time(seen, 1u << 4) && is(value, od::json_type::null) && r.well_formed(value);
    if (key == "choices") {
      if (!first_time(seen, 1u << 5)) return false;
      if (!resuming) keep_prefix(data, r.parser().text(), key, seen & ~(1u << 5));
      return read_choices(r, value, seen, *this);
    }
    return r.well_formed(value);
  };
  od::object root;
  if (resuming) {
    // The members before the prefix's end are as they were read then; the rest is read as an
    // object of its own.
    seen = prefix_seen_;
    id = prefix_id_ ? std::optional(data.substr(prefix_id_->first, prefix_id_->second)) : std::nullopt;
    created = prefix_created_;
    model = prefix_model_ ? std::optional(data.substr(prefix_model_->first, prefix_model_->second)) : std::nullopt;
    null_usage = prefix_null_usage_;
    if (!r.open_members(data.substr(prefix_.size()), root)) return false;
  } else {
    id.reset();
    created.reset();
    model.reset();
    null_usage = false;
    prefix_.clear();
    if (!r.open(data, padded, root)) return false;
  }
  return r.each_member(root, chunk_member) && r.at_end();
}

void ChatChunk::keep_prefix(std::string_view data, const char* text, std::string_view key, unsigned seen) {
  const auto at = place_in(text, data.size(), key);
  if (!at) return;
  const size_t size = at->first - 1;  // up to the key's opening quote
  prefix_id_ = id ? place_in(text, size, *id) : std::nullopt;
  prefix_model_ = model ? place_in(text, size, *model) : std::nullopt;
  // A text decoded into the parser's buffer does not outlive this read.
  if ((id && !prefix_id_) || (model && !prefix_model_)) return;
  prefix_.assign(data.substr(0, size));
  prefix_seen_ = seen;
  prefix_created_ = created;
  prefix_null_usage_ = null_usage;
}

bool AnthropicDelta::read(std::string_view data, bool padded) {
  index = 0;
  text.reset();
  std::optional<std::string_view> type;
  std::optional<std::string_view> delta_type;
  std::optional<std::string_view> texts[3];

  Reading r(parser_of(parser_));
  unsigned seen = 0;
  auto delta_member = [&](std::string_view key, od::value& value) {
    if (key == "type") return first_time(seen, 1u << 3) && r.text(value, delta_type);
    static constexpr std::string_view kTexts[] = {"text", "thinking", "partial_json"};
    for (size_t i = 0; i < 3; ++i) {
      // Another kind than a string is left to the full parser.
      if (key == kTexts[i]) return first_time(seen, 1u << (4 + i)) && r.text(value, texts[i]);
    }
    return key != "usage" && r.well_formed(value);
  };
  auto event_member = [&](std::string_view key, od::value& value) {
    if (key == "type") return first_time(seen, 1u << 0) && r.text(value, type);
    if (key == "index") return first_time(seen, 1u << 1) && count(value, index);
    if (key == "delta") return first_time(seen, 1u << 2) && r.object_of(value, delta_member);
    return key != "usage" && r.well_formed(value);
  };
  od::object root;
  if (!r.open(data, padded, root) || !r.each_member(root, event_member) || !r.at_end()) {
    return false;
  }
  if (type != "content_block_delta" || !delta_type) return false;
  if (*delta_type == "text_delta") {
    kind = Kind::Text;
  } else if (*delta_type == "thinking_delta") {
    kind = Kind::Thinking;
  } else if (*delta_type == "input_json_delta") {
    kind = Kind::InputJson;
  } else {
    return false;
  }
  text = texts[static_cast<size_t>(kind)];
  return true;
}

bool ResponsesTextDelta::read(std::string_view data, bool padded) {
  item_id.reset();
  summary_index = 0;
  std::optional<std::string_view> type;
  std::optional<std::string_view> text;
  Reading r(parser_of(parser_));
  unsigned seen = 0;
  auto member = [&](std::string_view key, od::value& value) {
    if (key == "type") return first_time(seen, 1u << 0) && r.text(value, type);
    if (key == "delta") return first_time(seen, 1u << 1) && r.text(value, text);
    if (key == "item_id") return first_time(seen, 1u << 2) && r.text(value, item_id);
    if (key == "summary_index") return first_time(seen, 1u << 3) && count(value, summary_index);
    if (key == "response" || key == "usage" || key == "id" || key == "response_id") return false;
    return r.well_formed(value);
  };
  od::object root;
  if (!r.open(data, padded, root) || !r.each_member(root, member) || !r.at_end()) {
    return false;
  }
  if (!text) return false;
  if (type == "response.output_text.delta") {
    kind = Kind::OutputText;
  } else if (type == "response.function_call_arguments.delta") {
    kind = Kind::FunctionArguments;
  } else if (type == "response.reasoning_summary_text.delta") {
    kind = Kind::ReasoningSummary;
  } else if (type == "response.reasoning_text.delta") {
    kind = Kind::ReasoningText;
  } else {
    return false;
  }
  delta = *text;
  return true;
}

namespace {

// The parser the reads below share on a thread (their results point into the payload, not the
// parser).
EventParser& shared_parser() {
  thread_local EventParser parser;
  return parser;
}

// A count member's value: an integer is its value (0 when beyond the signed 64-bit range) and
// any other value counts as 0, as the parsed value does. A member named a second time (the
// parser keeps the last) is left to the full parser.
bool read_count(Reading& r, od::value& value, UsageCount& out) {
  if (out.named) return false;
  out.named = true;
  if (!is(value, od::json_type::number)) return r.well_formed(value);
  std::optional<int64_t> integer;
  if (!number(value, integer)) return false;
  out.value = integer.value_or(0);
  return true;
}

// A details member: its cached_tokens count when it is an object.
bool read_details(Reading& r, od::value& value, bool& named, UsageCount& cached) {
  if (named) return false;
  named = true;
  if (!is(value, od::json_type::object)) return r.well_formed(value);
  return r.object_of(value, [&](std::string_view key, od::value& member) {
    return key == "cached_tokens" ? read_count(r, member, cached) : r.well_formed(member);
  });
}

}  // namespace

std::optional<UsageFields> read_usage_fields(std::string_view usage) {
  UsageFields f;
  Reading r(shared_parser());
  auto member = [&](std::string_view key, od::value& value) {
    for (const auto& [name, count] : kUsageCountMembers) {
      if (key == name) return read_count(r, value, f.*count);
    }
    if (key == "prompt_tokens_details") return read_details(r, value, f.prompt_tokens_details, f.prompt_details_cached);
    if (key == "input_tokens_details") return read_details(r, value, f.input_tokens_details, f.input_details_cached);
    return r.well_formed(value);
  };
  od::object root;
  if (!r.open(usage, false, root) || !r.each_member(root, member) || !r.at_end()) {
    return std::nullopt;
  }
  return f;
}

std::optional<std::string_view> reply_usage_text(std::string_view body) {
  // The parser's index of a large reply would cost several times the reply and stay with the
  // thread; such a reply is read by the full parse, which refuses texts that cost too much.
  if (body.size() > kKeptCapacity) return std::nullopt;
  EventParser& parser = shared_parser();
  Reading r(parser);
  od::object root;
  if (!r.open(body, false, root)) return std::nullopt;
  // The usage's text: a scalar's token, or an object or array from its first byte to the next
  // member's comma or the body's closing brace, as the parser finds them in its copy of the
  // body.
  std::optional<std::string_view> usage;
  auto member = [&](std::string_view key, od::value& value) {
    if (key != "usage") return r.well_formed(value);
    od::json_type type{};
    if (usage || !ok(value.type().get(type))) return false;
    if (type != od::json_type::object && type != od::json_type::array) {
      const std::string_view token = value.raw_json_token();
      usage = body.substr(parser.offset_of(token.data()), token.size());
      return r.well_formed(value);
    }
    const char* start = nullptr;
    const char* end = nullptr;
    if (!ok(value.current_location().get(start)) || !r.well_formed(value) ||
        !ok(r.doc().current_location().get(end))) {
      return false;
    }
    usage = body.substr(parser.offset_of(start), static_cast<size_t>(end - start));
    return true;
  };
  if (!r.each_member(root, member) || !r.at_end()) return std::nullopt;
  return usage;
}

bool may_name_member(std::string_view payload, std::initializer_list<std::string_view> keys, bool padded) {
  if (payload.empty() || payload.front() != '{') return false;
  Reading r(shared_parser());
  od::object root;
  if (!r.open(payload, padded, root)) return true;
  bool named = false;
  // A member that cannot be read through ends the search: the full parser is left to refuse it.
  const bool read = r.each_member(root, [&](std::string_view key, od::value&) {
    named = std::find(keys.begin(), keys.end(), key) != keys.end();
    return !named;
  });
  return named || !read;
}

}  // namespace stream
