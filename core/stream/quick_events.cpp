// The quick reads of stream events and reply usage: a strict JSON scan that keeps a handful of
// members.
#include "core/stream/quick_events.h"

#include "core/util/text.h"

namespace stream {

namespace {

// Values nested deeper than this inside a skipped member are left to the full parser.
constexpr int kMaxSkipDepth = 32;
// Integers with more digits than this may not fit: left to the full parser.
constexpr size_t kMaxIntegerDigits = 18;

enum class StringUse { Key, Skip, Keep };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The bytes a JSON string holds as they are: none a quote, a backslash, a control byte or a
// byte above 0x7F (those each need a look of their own).
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

class Cursor {
 public:
  explicit Cursor(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  void blank() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // The next byte after white space, 0 at the end.
  char peek() {
    blank();
    return p_ < end_ ? static_cast<char>(*p_) : '\0';
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  bool at_end() {
    blank();
    return p_ == end_;
  }

  // A string at the current '"'. Keys take no escapes (a key spelled with one is left to the
  // full parser); kept strings are decoded into `storage` when they hold escapes.
  bool string(StringUse use, std::string_view* out = nullptr, std::string* storage = nullptr) {
    if (peek() != '"') return false;
    ++p_;
    const unsigned char* start = p_;
    const unsigned char* run = p_;
    bool escaped = false;
    if (storage != nullptr) storage->clear();
    while (p_ < end_) {
      while (p_ < end_ && kPlainStringBytes[*p_]) ++p_;
      if (p_ >= end_) break;
      const unsigned char c = *p_;
      if (c == '"') {
        if (out != nullptr) {
          if (!escaped) {
            *out = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
          } else {
            storage->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
            *out = *storage;
          }
        }
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t n = util::utf8_sequence_length(
            std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(end_ - p_)));
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      if (use == StringUse::Key || p_ + 1 >= end_) return false;
      char decoded;
      switch (p_[1]) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        default: return false;  // \u (or an invalid escape): the full parser decides
      }
      if (use == StringUse::Keep) {
        storage->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
        storage->push_back(decoded);
      }
      escaped = true;
      p_ += 2;
      run = p_;
    }
    return false;
  }

  // A non-negative integer that surely fits; anything else is left to the full parser.
  bool count(uint64_t& value) {
    std::optional<int64_t> integer;
    if (peek() == '-' || !number(&integer) || !integer) return false;
    value = static_cast<uint64_t>(*integer);
    return true;
  }

  // A number; `integer` (when given) gets its value when it is an integer, none otherwise.
  // Exponents and long integer parts are left to the full parser (which refuses numbers
  // that overflow).
  bool number(std::optional<int64_t>* integer = nullptr) {
    blank();
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    const unsigned char* digits = p_;
    if (p_ >= end_ || !is_digit(static_cast<char>(*p_))) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_digit(static_cast<char>(*p_))) ++p_;
    }
    const auto count = static_cast<size_t>(p_ - digits);
    if (count > kMaxIntegerDigits) return false;
    bool fraction = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || !is_digit(static_cast<char>(*p_))) return false;
      while (p_ < end_ && is_digit(static_cast<char>(*p_))) ++p_;
      fraction = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    if (integer != nullptr) {
      if (fraction) {
        integer->reset();
      } else {
        int64_t value = 0;
        for (size_t i = 0; i < count; ++i) value = value * 10 + (digits[i] - '0');
        *integer = negative ? -value : value;
      }
    }
    return true;
  }

  bool word(std::string_view expected) {
    blank();
    if (static_cast<size_t>(end_ - p_) < expected.size()) return false;
    if (std::string_view(reinterpret_cast<const char*>(p_), expected.size()) != expected) return false;
    p_ += expected.size();
    return true;
  }

  bool skip_value(int depth = 0) {
    switch (peek()) {
      case '"': return string(StringUse::Skip);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      case '{': {
        if (depth >= kMaxSkipDepth) return false;
        ++p_;
        if (eat('}')) return true;
        do {
          if (!string(StringUse::Skip) || !eat(':') || !skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        if (depth >= kMaxSkipDepth) return false;
        ++p_;
        if (eat(']')) return true;
        do {
          if (!skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      }
      default: return number();
    }
  }

  // An object's members, each handed to `member(key)` with the cursor on its value; false when
  // the object is not well formed or `member` gives up.
  template <typename Member>
  bool object(Member&& member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    do {
      std::string_view key;
      if (!string(StringUse::Key, &key) || !eat(':') || !member(key)) return false;
    } while (eat(','));
    return eat('}');
  }

  // Where the next byte that is not white space is, from the start of the text.
  size_t offset(const char* text) {
    blank();
    return static_cast<size_t>(reinterpret_cast<const char*>(p_) - text);
  }
  void seek(const char* text, size_t at) { p_ = reinterpret_cast<const unsigned char*>(text) + at; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// A member that may be named once; false the second time.
bool first_time(unsigned& seen, unsigned bit) {
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

// A string kept as text, or any other value (which reads as no text).
bool text_or_other(Cursor& in, std::optional<std::string_view>& out, std::string& storage) {
  if (in.peek() != '"') return in.skip_value();
  std::string_view text;
  if (!in.string(StringUse::Keep, &text, &storage)) return false;
  out = text;
  return true;
}

// Null or a string; anything else is left to the full parser.
bool null_or_text(Cursor& in, bool& named, std::optional<std::string_view>& out, std::string& storage) {
  named = true;
  if (in.peek() == 'n') return in.word("null");
  std::string_view text;
  if (!in.string(StringUse::Keep, &text, &storage)) return false;
  out = text;
  return true;
}

}  // namespace

namespace {

// A member text kept as a view into the payload is carried to the next payload at the same
// offset; one decoded into the chunk's own buffer stays where it is.
std::optional<std::string_view> moved(std::optional<std::string_view> view, std::string_view from,
                                      std::string_view to) {
  if (!view || view->data() < from.data() || view->data() > from.data() + from.size()) return view;
  return to.substr(static_cast<size_t>(view->data() - from.data()), view->size());
}

}  // namespace

bool ChatChunk::read(std::string_view data) {
  // A read that resumed and failed is done again from the start: whether a chunk is read
  // quickly never depends on the chunks read before it.
  const bool resuming = !prefix_.empty() && data.size() > prefix_.size() && data.starts_with(prefix_);
  return (resuming && read_from(data, true)) || read_from(data, false);
}

bool ChatChunk::read_from(std::string_view data, bool resuming) {
  created.reset();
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

  Cursor in(data);
  unsigned seen = 0;
  // A call's function: its argument text only (a name is left to the full parser).
  auto function_member = [&](std::string_view key) {
    if (key == "arguments") {
      return first_time(seen, 1u << 13) && in.string(StringUse::Keep, &tool_arguments, &decoded_[5]);
    }
    if (key == "name") return false;
    return in.skip_value();
  };
  // The one call: its index and function (an id is left to the full parser).
  auto call_member = [&](std::string_view key) {
    if (key == "index") return first_time(seen, 1u << 11) && in.count(tool_index);
    if (key == "function") return first_time(seen, 1u << 12) && in.peek() == '{' && in.object(function_member);
    if (key == "id") return false;
    return in.skip_value();
  };
  auto delta_member = [&](std::string_view key) {
    if (key == "content") return first_time(seen, 1u << 8) && null_or_text(in, has_content, content, decoded_[3]);
    if (key == "reasoning_content") {
      return first_time(seen, 1u << 9) && null_or_text(in, has_reasoning, reasoning, decoded_[4]);
    }
    if (key == "tool_calls") {
      // One call, with its index and argument text; a second call is left to the full parser.
      if (!first_time(seen, 1u << 10) || !in.eat('[') || in.peek() != '{' || !in.object(call_member) ||
          !in.eat(']')) {
        return false;
      }
      has_tool_arguments = (seen & (1u << 11)) != 0 && (seen & (1u << 13)) != 0;
      return has_tool_arguments;
    }
    if (key == "usage") return false;
    return in.skip_value();
  };
  auto choice_member = [&](std::string_view key) {
    if (key == "finish_reason") {
      return first_time(seen, 1u << 6) && null_or_text(in, has_finish_reason, finish_reason, decoded_[2]);
    }
    if (key == "delta") return first_time(seen, 1u << 7) && in.peek() == '{' && in.object(delta_member);
    return in.skip_value();
  };
  // Where the current top-level member's key began.
  size_t key_at = 0;
  auto chunk_member = [&](std::string_view key) {
    if (key == "id") return first_time(seen, 1u << 0) && text_or_other(in, id, decoded_[0]);
    if (key == "model") return first_time(seen, 1u << 1) && text_or_other(in, model, decoded_[1]);
    if (key == "created") {
      if (!first_time(seen, 1u << 2)) return false;
      const char next = in.peek();
      return next == '-' || is_digit(next) ? in.number(&created) : in.skip_value();
    }
    if (key == "usage") {
      null_usage = true;
      return first_time(seen, 1u << 3) && in.word("null");
    }
    if (key == "error") return first_time(seen, 1u << 4) && in.word("null");
    if (key == "choices") {
      if (!first_time(seen, 1u << 5)) return false;
      if (!resuming) {
        // What was read before this key is what the next chunk, if it starts with the same
        // bytes, reads too: it is kept, and that chunk's read starts here.
        prefix_.assign(data.substr(0, key_at));
        prefix_seen_ = seen & ~(1u << 5);
        prefix_id_ = moved(id, data, prefix_);
        prefix_created_ = created;
        prefix_model_ = moved(model, data, prefix_);
        prefix_null_usage_ = null_usage;
      }
      if (!in.eat('[')) return false;
      if (in.eat(']')) return true;
      has_choice = true;
      // A second choice is left to the full parser.
      return in.peek() == '{' && in.object(choice_member) && in.eat(']');
    }
    return in.skip_value();
  };

  if (resuming) {
    seen = prefix_seen_;
    id = moved(prefix_id_, prefix_, data);
    created = prefix_created_;
    model = moved(prefix_model_, prefix_, data);
    null_usage = prefix_null_usage_;
    in.seek(data.data(), prefix_.size());
  } else {
    id.reset();
    model.reset();
    prefix_.clear();
    if (!in.eat('{')) return false;
    if (in.eat('}')) return in.at_end();
  }
  // The top-level members, each noting where its key starts.
  do {
    key_at = in.offset(data.data());
    std::string_view key;
    if (!in.string(StringUse::Key, &key) || !in.eat(':') || !chunk_member(key)) return false;
  } while (in.eat(','));
  return in.eat('}') && in.at_end();
}

bool AnthropicDelta::read(std::string_view data) {
  index = 0;
  text.reset();
  std::optional<std::string_view> type;
  std::optional<std::string_view> delta_type;
  std::optional<std::string_view> texts[3];
  std::string type_storage;
  std::string delta_type_storage;

  Cursor in(data);
  unsigned seen = 0;
  auto delta_member = [&](std::string_view key) {
    if (key == "type") return first_time(seen, 1u << 3) && in.string(StringUse::Keep, &delta_type.emplace(), &delta_type_storage);
    static constexpr std::string_view kTexts[] = {"text", "thinking", "partial_json"};
    for (size_t i = 0; i < 3; ++i) {
      if (key != kTexts[i]) continue;
      // Another kind than a string is left to the full parser.
      return first_time(seen, 1u << (4 + i)) && in.string(StringUse::Keep, &texts[i].emplace(), &decoded_[i]);
    }
    if (key == "usage") return false;
    return in.skip_value();
  };
  auto event_member = [&](std::string_view key) {
    if (key == "type") return first_time(seen, 1u << 0) && in.string(StringUse::Keep, &type.emplace(), &type_storage);
    if (key == "index") return first_time(seen, 1u << 1) && in.count(index);
    if (key == "delta") return first_time(seen, 1u << 2) && in.peek() == '{' && in.object(delta_member);
    if (key == "usage") return false;
    return in.skip_value();
  };
  if (in.peek() != '{' || !in.object(event_member) || !in.at_end()) return false;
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

bool ResponsesTextDelta::read(std::string_view data) {
  item_id.reset();
  summary_index = 0;
  std::optional<std::string_view> type;
  std::optional<std::string_view> text;
  std::string type_storage;
  Cursor in(data);
  unsigned seen = 0;
  auto member = [&](std::string_view key) {
    if (key == "type") return first_time(seen, 1u << 0) && in.string(StringUse::Keep, &type.emplace(), &type_storage);
    if (key == "delta") return first_time(seen, 1u << 1) && in.string(StringUse::Keep, &text.emplace(), &decoded_[0]);
    if (key == "item_id") {
      return first_time(seen, 1u << 2) && in.string(StringUse::Keep, &item_id.emplace(), &decoded_[1]);
    }
    if (key == "summary_index") return first_time(seen, 1u << 3) && in.count(summary_index);
    if (key == "response" || key == "usage" || key == "id" || key == "response_id") return false;
    return in.skip_value();
  };
  if (in.peek() != '{' || !in.object(member) || !in.at_end()) return false;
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

// A count member's value: an integer is its value and any other value counts as 0, as the
// parsed value does. A number the scan is not sure of, or a member named a second time (the
// parser keeps the last), is left to the full parser.
bool read_count(Cursor& in, UsageCount& out) {
  if (out.named) return false;
  out.named = true;
  const char next = in.peek();
  if (next != '-' && !is_digit(next)) return in.skip_value();
  std::optional<int64_t> integer;
  if (!in.number(&integer)) return false;
  out.value = integer.value_or(0);
  return true;
}

// A details member: its cached_tokens count when it is an object.
bool read_details(Cursor& in, bool& named, UsageCount& cached) {
  if (named) return false;
  named = true;
  if (in.peek() != '{') return in.skip_value();
  return in.object([&](std::string_view key) {
    return key == "cached_tokens" ? read_count(in, cached) : in.skip_value();
  });
}

}  // namespace

std::optional<UsageFields> read_usage_fields(std::string_view usage) {
  Cursor in(usage);
  UsageFields f;
  auto member = [&](std::string_view key) {
    for (const auto& [name, count] : kUsageCountMembers) {
      if (key == name) return read_count(in, f.*count);
    }
    if (key == "prompt_tokens_details") return read_details(in, f.prompt_tokens_details, f.prompt_details_cached);
    if (key == "input_tokens_details") return read_details(in, f.input_tokens_details, f.input_details_cached);
    return in.skip_value();
  };
  if (in.peek() != '{' || !in.object(member) || !in.at_end()) return std::nullopt;
  return f;
}

std::optional<std::string_view> reply_usage_text(std::string_view body) {
  Cursor in(body);
  std::optional<std::string_view> usage;
  auto member = [&](std::string_view key) {
    if (key != "usage") return in.skip_value();
    if (usage) return false;
    const size_t start = in.offset(body.data());
    if (!in.skip_value()) return false;
    usage = body.substr(start, in.offset(body.data()) - start);
    return true;
  };
  if (in.peek() != '{' || !in.object(member) || !in.at_end()) return std::nullopt;
  return usage;
}

}  // namespace stream
