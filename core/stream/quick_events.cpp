// The quick reads of stream events and reply usage, through simdjson's On-Demand parser. The
// parser checks only what is read, so every member is read through, the ones not kept included:
// a payload is taken only when each of its values is one the full parser takes too.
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
    // A parser grown for a rare large payload gives its memory back at the next small one.
    if (parser_.capacity() > kKeptCapacity && data.size() <= kKeptCapacity) {
      parser_ = od::parser{};
      std::string().swap(copy_);
    }
    // Grown in steps, so that a stream of events of every size settles on one allocation; a
    // large payload gets just its size, as the parser's index costs several times the text.
    const size_t wanted = data.size() > kKeptCapacity ? data.size() : std::bit_ceil(std::max(data.size(), kMinCapacity));
    if ((parser_.capacity() < data.size() || parser_.capacity() == 0) &&
        parser_.allocate(wanted, kMaxParserDepth) != simdjson::SUCCESS) {
      return false;
    }
    const char* text = data.data();
    if (!padded) {
      copy_.reserve(data.size() + kEventReadPadding);
      copy_.assign(data);
      text = copy_.data();
    }
    source_ = text;
    return parser_.iterate(text, data.size(), data.size() + kEventReadPadding).get(doc) == simdjson::SUCCESS;
  }
  // Where `at`, a place in the text being read, lies in the payload.
  size_t offset_of(const char* at) const { return static_cast<size_t>(at - source_); }

 private:
  static constexpr size_t kMinCapacity = 1024;
  // Deeper than any value the reads below look into (they give up past kMaxDepth).
  static constexpr size_t kMaxParserDepth = 64;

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

// The root object of `data`; false when `data` holds none.
bool open_object(EventParser& parser, std::string_view data, bool padded, od::document& doc, od::object& root) {
  return parser.iterate(data, padded, doc) && ok(doc.get_object().get(root));
}

// True once the root value is read when nothing but white space follows it.
bool at_end(od::document& doc) { return doc.current_location().error() == simdjson::OUT_OF_BOUNDS; }

// A string's text as it stands in the payload, from `raw` (just past its opening quote), when
// no backslash comes before its closing quote; none when one does (an escape to decode). The
// parser's first pass has checked the bytes (valid UTF-8, no control bytes) and found every
// string closed, so the closing quote is there to find.
std::optional<std::string_view> unescaped_text(const char* raw) {
  const auto* quote = static_cast<const char*>(rawmemchr(raw, '"'));
  const auto length = static_cast<size_t>(quote - raw);
  if (std::memchr(raw, '\\', length) != nullptr) return std::nullopt;
  return std::string_view(raw, length);
}

// An object's members, each handed to `member(key, value)` in the order they are written
// (keys decoded, escapes and all); false when the object is not well formed or `member`
// gives up. `member` reads its value through, whether it keeps it or not.
template <typename Member>
bool each_member(od::object& object, Member&& member) {
  for (auto result : object) {
    od::field field;
    if (!ok(std::move(result).get(field))) return false;
    // Most keys hold no escape and are read where they stand; the others are decoded.
    std::optional<std::string_view> key = unescaped_text(field.key().raw());
    if (!key && !ok(field.unescaped_key().get(key.emplace()))) return false;
    if (!member(*key, field.value())) return false;
  }
  return true;
}

bool is(od::value& value, od::json_type type) {
  od::json_type actual{};
  return ok(value.type().get(actual)) && actual == type;
}

// A string value's text: where it stands in the payload when it holds no escape (the value is
// then passed over by the next step), decoded into the parser's buffer when it does.
bool string_text(od::value& value, std::string_view& out) {
  if (auto plain = unescaped_text(value.raw_json_token().data() + 1)) {
    out = *plain;
    return true;
  }
  return ok(value.get_string().get(out));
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
        od::value element;
        if (!ok(std::move(result).get(element)) || !well_formed(element, depth + 1)) return false;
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

// A member that may be named once; false the second time.
bool first_time(unsigned& seen, unsigned bit) {
  if (seen & bit) return false;
  seen |= bit;
  return true;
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

// An array of one element, read by `read_element`; an empty array or a second element is left
// to the full parser.
template <typename ReadElement>
bool single(od::value& value, ReadElement&& read_element) {
  od::array array;
  if (!is(value, od::json_type::array) || !ok(value.get_array().get(array))) return false;
  size_t elements = 0;
  for (auto result : array) {
    od::value element;
    if (++elements > 1 || !ok(std::move(result).get(element)) || !read_element(element)) return false;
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

}  // namespace

bool ChatChunk::read(std::string_view data, bool padded) {
  id.reset();
  created.reset();
  model.reset();
  null_usage = false;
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

  unsigned seen = 0;
  // A call's function: its argument text only (a name is left to the full parser).
  auto function_member = [&](std::string_view key, od::value& value) {
    if (key == "arguments") {
      std::optional<std::string_view> arguments;
      if (!first_time(seen, 1u << 13) || !text(value, arguments)) return false;
      tool_arguments = *arguments;
      return true;
    }
    return key != "name" && well_formed(value);
  };
  // The one call: its index and function (an id is left to the full parser).
  auto call_member = [&](std::string_view key, od::value& value) {
    if (key == "index") return first_time(seen, 1u << 11) && count(value, tool_index);
    if (key == "function") return first_time(seen, 1u << 12) && object_of(value, function_member);
    return key != "id" && well_formed(value);
  };
  auto delta_member = [&](std::string_view key, od::value& value) {
    if (key == "content") return first_time(seen, 1u << 8) && null_or_text(value, has_content, content);
    if (key == "reasoning_content") return first_time(seen, 1u << 9) && null_or_text(value, has_reasoning, reasoning);
    if (key == "tool_calls") {
      // One call, with its index and argument text; a second call is left to the full parser.
      if (!first_time(seen, 1u << 10) ||
          !single(value, [&](od::value& call) { return object_of(call, call_member); })) {
        return false;
      }
      has_tool_arguments = (seen & (1u << 11)) != 0 && (seen & (1u << 13)) != 0;
      return has_tool_arguments;
    }
    return key != "usage" && well_formed(value);
  };
  auto choice_member = [&](std::string_view key, od::value& value) {
    if (key == "finish_reason") {
      return first_time(seen, 1u << 6) && null_or_text(value, has_finish_reason, finish_reason);
    }
    if (key == "delta") return first_time(seen, 1u << 7) && object_of(value, delta_member);
    return well_formed(value);
  };
  auto chunk_member = [&](std::string_view key, od::value& value) {
    if (key == "id") return first_time(seen, 1u << 0) && text_or_other(value, id);
    if (key == "model") return first_time(seen, 1u << 1) && text_or_other(value, model);
    if (key == "created") {
      if (!first_time(seen, 1u << 2)) return false;
      return is(value, od::json_type::number) ? number(value, created) : well_formed(value);
    }
    if (key == "usage") {
      null_usage = true;
      return first_time(seen, 1u << 3) && is(value, od::json_type::null) && well_formed(value);
    }
    if (key == "error") return first_time(seen, 1u << 4) && is(value, od::json_type::null) && well_formed(value);
    if (key == "choices") {
      if (!first_time(seen, 1u << 5) || !is(value, od::json_type::array)) return false;
      // No choice, or one (a second is left to the full parser).
      od::array choices;
      if (!ok(value.get_array().get(choices))) return false;
      for (auto result : choices) {
        od::value choice;
        if (has_choice || !ok(std::move(result).get(choice)) || !object_of(choice, choice_member)) return false;
        has_choice = true;
      }
      return true;
    }
    return well_formed(value);
  };
  od::document doc;
  od::object root;
  return open_object(parser_of(parser_), data, padded, doc, root) && each_member(root, chunk_member) && at_end(doc);
}

bool AnthropicDelta::read(std::string_view data, bool padded) {
  index = 0;
  text.reset();
  std::optional<std::string_view> type;
  std::optional<std::string_view> delta_type;
  std::optional<std::string_view> texts[3];

  unsigned seen = 0;
  auto delta_member = [&](std::string_view key, od::value& value) {
    if (key == "type") return first_time(seen, 1u << 3) && stream::text(value, delta_type);
    static constexpr std::string_view kTexts[] = {"text", "thinking", "partial_json"};
    for (size_t i = 0; i < 3; ++i) {
      // Another kind than a string is left to the full parser.
      if (key == kTexts[i]) return first_time(seen, 1u << (4 + i)) && stream::text(value, texts[i]);
    }
    return key != "usage" && well_formed(value);
  };
  auto event_member = [&](std::string_view key, od::value& value) {
    if (key == "type") return first_time(seen, 1u << 0) && stream::text(value, type);
    if (key == "index") return first_time(seen, 1u << 1) && count(value, index);
    if (key == "delta") return first_time(seen, 1u << 2) && object_of(value, delta_member);
    return key != "usage" && well_formed(value);
  };
  od::document doc;
  od::object root;
  if (!open_object(parser_of(parser_), data, padded, doc, root) || !each_member(root, event_member) || !at_end(doc)) {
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
  unsigned seen = 0;
  auto member = [&](std::string_view key, od::value& value) {
    if (key == "type") return first_time(seen, 1u << 0) && stream::text(value, type);
    if (key == "delta") return first_time(seen, 1u << 1) && stream::text(value, text);
    if (key == "item_id") return first_time(seen, 1u << 2) && stream::text(value, item_id);
    if (key == "summary_index") return first_time(seen, 1u << 3) && count(value, summary_index);
    if (key == "response" || key == "usage" || key == "id" || key == "response_id") return false;
    return well_formed(value);
  };
  od::document doc;
  od::object root;
  if (!open_object(parser_of(parser_), data, padded, doc, root) || !each_member(root, member) || !at_end(doc)) {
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
bool read_count(od::value& value, UsageCount& out) {
  if (out.named) return false;
  out.named = true;
  if (!is(value, od::json_type::number)) return well_formed(value);
  std::optional<int64_t> integer;
  if (!number(value, integer)) return false;
  out.value = integer.value_or(0);
  return true;
}

// A details member: its cached_tokens count when it is an object.
bool read_details(od::value& value, bool& named, UsageCount& cached) {
  if (named) return false;
  named = true;
  if (!is(value, od::json_type::object)) return well_formed(value);
  return object_of(value, [&](std::string_view key, od::value& member) {
    return key == "cached_tokens" ? read_count(member, cached) : well_formed(member);
  });
}

}  // namespace

std::optional<UsageFields> read_usage_fields(std::string_view usage) {
  UsageFields f;
  auto member = [&](std::string_view key, od::value& value) {
    for (const auto& [name, count] : kUsageCountMembers) {
      if (key == name) return read_count(value, f.*count);
    }
    if (key == "prompt_tokens_details") return read_details(value, f.prompt_tokens_details, f.prompt_details_cached);
    if (key == "input_tokens_details") return read_details(value, f.input_tokens_details, f.input_details_cached);
    return well_formed(value);
  };
  od::document doc;
  od::object root;
  if (!open_object(shared_parser(), usage, false, doc, root) || !each_member(root, member) || !at_end(doc)) {
    return std::nullopt;
  }
  return f;
}

std::optional<std::string_view> reply_usage_text(std::string_view body) {
  // The parser's index of a large reply would cost several times the reply and stay with the
  // thread; such a reply is read by the full parse, which refuses texts that cost too much.
  if (body.size() > kKeptCapacity) return std::nullopt;
  EventParser& parser = shared_parser();
  od::document doc;
  od::object root;
  if (!open_object(parser, body, false, doc, root)) return std::nullopt;
  // The usage's text: a scalar's token, or an object or array from its first byte to the next
  // member's comma or the body's closing brace, as the parser finds them in its copy of the
  // body.
  std::optional<std::string_view> usage;
  auto member = [&](std::string_view key, od::value& value) {
    if (key != "usage") return well_formed(value);
    od::json_type type{};
    if (usage || !ok(value.type().get(type))) return false;
    if (type != od::json_type::object && type != od::json_type::array) {
      const std::string_view token = value.raw_json_token();
      usage = body.substr(parser.offset_of(token.data()), token.size());
      return well_formed(value);
    }
    const char* start = nullptr;
    const char* end = nullptr;
    if (!ok(value.current_location().get(start)) || !well_formed(value) ||
        !ok(doc.current_location().get(end))) {
      return false;
    }
    usage = body.substr(parser.offset_of(start), static_cast<size_t>(end - start));
    return true;
  };
  if (!each_member(root, member) || !at_end(doc)) return std::nullopt;
  return usage;
}

bool may_name_member(std::string_view payload, std::initializer_list<std::string_view> keys, bool padded) {
  if (payload.empty() || payload.front() != '{') return false;
  od::document doc;
  od::object root;
  if (!open_object(shared_parser(), payload, padded, doc, root)) return true;
  for (auto result : root) {
    od::field field;
    std::string_view key;
    if (!ok(std::move(result).get(field)) || !ok(field.unescaped_key().get(key))) return true;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
  }
  return false;
}

}  // namespace stream
