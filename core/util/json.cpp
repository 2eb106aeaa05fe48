// Depth- and cost-capped parsing, safe dumping and non-throwing accessors for nlohmann::json.
#include "core/util/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <simdjson.h>

#include "core/util/json_cost.h"
#include "core/util/text.h"
#include "core/util/word_scan.h"

namespace util {

namespace {

using word_scan::has_byte;
using word_scan::kHighs;
using word_scan::load_word;

// Nonzero when some byte of `word` is below 0x20, is '"' or '\\', or is not ASCII: the bytes
// a JSON string writer cannot copy as they are.
constexpr std::uint64_t needs_escape_check(std::uint64_t word) {
  return word_scan::has_json_escape(word) | (word & kHighs);
}

// Steps over a string from just after its opening quote to just after its closing one (or to
// the end of the text), honouring backslash escapes.
const char* skip_string(const char* p, const char* end) {
  while (p < end) {
    while (end - p >= 8) {
      const std::uint64_t word = load_word(reinterpret_cast<const unsigned char*>(p));
      if (has_byte(word, '"') | has_byte(word, '\\')) break;
      p += 8;
    }
    if (p == end) break;
    const char s = *p++;
    if (s == '\\') {
      if (p < end) ++p;
    } else if (s == '"') {
      break;
    }
  }
  return p;
}

}  // namespace

int json_nesting_depth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char c = *p++;
    switch (c) {
      case '"':
        p = skip_string(p, end);
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

namespace {

// What nlohmann's tree costs on the heap, per piece, as glibc hands out blocks on a 64-bit
// system (each block its size plus 8, rounded up to 16): an array's vector of 16-byte values
// (up to twice the elements once it has grown by doubling), an object's map and one node per
// member (holding the key and the value), and a string's own block, with a second one for
// text longer than the 15 bytes kept inline.
constexpr std::size_t kArrayBytes = 32;
constexpr std::size_t kArraySlotBytes = 32;
constexpr std::size_t kObjectBytes = 64;
constexpr std::size_t kMemberBytes = 96;
constexpr std::size_t kStringBytes = 48;
constexpr std::size_t kInlineText = 15;

std::size_t long_text_bytes(std::size_t length) { return length > kInlineText ? length + 24 : 0; }

// The most a tree costs per byte of its text (an empty object in an array, "{},", is a slot
// and a map for 3 bytes), and the most the containers still open at the deepest nesting add.
// A text up to kAlwaysWithinBudget bytes cannot pass its budget whatever it holds.
constexpr std::size_t kMostBytesPerTextByte = 32;
constexpr std::size_t kMostOpenBytes = kMaxJsonDepth * (kMemberBytes + kObjectBytes);
constexpr std::size_t kAlwaysWithinBudget =
    (kJsonTreeFloorBytes - kMostOpenBytes) / (kMostBytesPerTextByte - kJsonTreeBytesPerTextByte);

}  // namespace

std::size_t json_tree_budget(std::size_t text_size) {
  if (text_size > (std::numeric_limits<std::size_t>::max() - kJsonTreeFloorBytes) / kJsonTreeBytesPerTextByte) {
    return std::numeric_limits<std::size_t>::max();
  }
  return kJsonTreeFloorBytes + kJsonTreeBytesPerTextByte * text_size;
}

bool is_json_too_costly(const Error& error) { return error.message == kJsonTooManyValues; }

std::size_t json_tree_bytes(std::string_view text, std::size_t limit) {
  // Whether each open container is an object, and in an object whether a key comes next:
  // a string there is a member's key, charged with its node.
  std::array<bool, kMaxJsonDepth + 1> in_object{};
  bool key_next = false;
  int depth = 0;
  std::size_t cost = 0;
  bool in_scalar = false;
  const char* p = text.data();
  const char* end = p + text.size();
  // A value's place in its parent: a slot of an array's vector, or nothing beyond the node
  // its key already paid for.
  auto slot = [&] { return depth > 0 && !in_object[depth] ? kArraySlotBytes : 0; };
  while (p < end && cost <= limit) {
    const char c = *p++;
    const bool scalar_byte = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             c == '-' || c == '+' || c == '.';
    if (scalar_byte) {
      if (!in_scalar) cost += slot();
      in_scalar = true;
      continue;
    }
    in_scalar = false;
    switch (c) {
      case '"': {
        const char* start = p;
        p = skip_string(p, end);
        const std::size_t length = static_cast<std::size_t>(p - start);
        if (depth > 0 && in_object[depth] && key_next) {
          cost += kMemberBytes + long_text_bytes(length);
          key_next = false;
        } else {
          cost += slot() + kStringBytes + long_text_bytes(length);
        }
        break;
      }
      case '[':
      case '{':
        cost += slot() + (c == '{' ? kObjectBytes : kArrayBytes);
        // Past the depth limit the parser stops where this scan stops.
        if (depth == kMaxJsonDepth) return cost;
        in_object[++depth] = c == '{';
        key_next = c == '{';
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        key_next = false;
        break;
      case ',':
        key_next = depth > 0 && in_object[depth];
        break;
      default:
        break;
    }
  }
  return cost;
}

namespace {

// nlohmann's own tree builder, stopping the parse as soon as arrays and objects nest deeper
// than kMaxJsonDepth: the depth is checked during the one pass over the text.
template <typename J>
class DepthCappedBuilder {
 public:
  explicit DepthCappedBuilder(J& result) : dom_(result, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(typename J::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(typename J::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(typename J::number_float_t value, const typename J::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(typename J::string_t& value) { return dom_.string(value); }
  bool binary(typename J::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t members) { return ++depth_ <= kMaxJsonDepth && dom_.start_object(members); }
  bool key(typename J::string_t& name) { return dom_.key(name); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t elements) { return ++depth_ <= kMaxJsonDepth && dom_.start_array(elements); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    return dom_.parse_error(position, token, error);  // throws it
  }

 private:
  nlohmann::detail::json_sax_dom_parser<J> dom_;
  int depth_ = 0;
};

// simdjson reads a text many times faster than nlohmann's lexer, which steps through each
// character of a string; the tree is still nlohmann's, built from simdjson's reading. Only
// texts simdjson reads exactly as nlohmann would take this way: any text it refuses, and any
// where the two could differ (an integer zero that may have been written "-0", a tree nested
// past the depth limit), is parsed by nlohmann, which also words every refusal.
class FastReader {
 public:
  // Texts up to this size share the thread's reader, whose buffers (about 15 times the largest
  // text it read, at most about 1 MB) are kept; larger ones go to nlohmann, which needs no
  // buffers beside the tree.
  static constexpr std::size_t kLargestText = 64 * 1024;

  template <typename J>
  static std::optional<J> read(std::string_view text) {
    if (text.size() > kLargestText) return std::nullopt;
    thread_local FastReader reader;
    return reader.read_text<J>(text);
  }

 private:
  template <typename J>
  std::optional<J> read_text(std::string_view text) {
    // simdjson reads past a text's end, up to its padding: the text is copied into a buffer
    // that has it, kept for the thread's next text.
    const std::size_t room = text.size() + simdjson::SIMDJSON_PADDING;
    if (padded_.size() < room) padded_.resize(room);
    std::memcpy(padded_.data(), text.data(), text.size());
    simdjson::dom::element root;
    if (parser_.parse(padded_.data(), text.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
    zero_seen_ = false;
    J result;
    if (!build(root, result, 0)) return std::nullopt;
    // simdjson reads "-0" as the integer 0; nlohmann keeps it signed, "0" unsigned.
    if (zero_seen_ && may_hold_negative_zero(text)) return std::nullopt;
    return result;
  }

  // Whether "-0" stands in the text where it could be a whole number (not followed by a digit,
  // a point or an exponent); inside strings too, which only sends such a text to nlohmann.
  static bool may_hold_negative_zero(std::string_view text) {
    for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
      const std::size_t next = at + 2;
      if (next == text.size()) return true;
      const char c = text[next];
      if (!(c >= '0' && c <= '9') && c != '.' && c != 'e' && c != 'E') return true;
    }
    return false;
  }

  template <typename J>
  bool build(simdjson::dom::element element, J& out, int depth) {
    using simdjson::dom::element_type;
    switch (element.type()) {
      case element_type::ARRAY: {
        if (++depth > kMaxJsonDepth) return false;
        simdjson::dom::array array;
        if (element.get(array) != simdjson::SUCCESS) return false;
        out = J::array();
        auto& items = out.template get_ref<typename J::array_t&>();
        for (simdjson::dom::element item : array) {
          if (!build(item, items.emplace_back(), depth)) return false;
        }
        return true;
      }
      case element_type::OBJECT: {
        if (++depth > kMaxJsonDepth) return false;
        simdjson::dom::object object;
        if (element.get(object) != simdjson::SUCCESS) return false;
        out = J::object();
        // A key given twice keeps its last value, as nlohmann's own parse does.
        for (simdjson::dom::key_value_pair member : object) {
          // build() assigns the slot whole, so a repeated key's earlier value goes.
          if (!build(member.value, out[typename J::string_t(member.key)], depth)) return false;
        }
        return true;
      }
      case element_type::STRING:
        out = typename J::string_t(element.get_string().value_unsafe());
        return true;
      case element_type::INT64: {
        const std::int64_t value = element.get_int64().value_unsafe();
        // nlohmann keeps a number written without a sign unsigned.
        if (value >= 0) {
          zero_seen_ = zero_seen_ || value == 0;
          out = static_cast<typename J::number_unsigned_t>(value);
        } else {
          out = static_cast<typename J::number_integer_t>(value);
        }
        return true;
      }
      case element_type::UINT64:
        out = static_cast<typename J::number_unsigned_t>(element.get_uint64().value_unsafe());
        return true;
      case element_type::DOUBLE:
        out = static_cast<typename J::number_float_t>(element.get_double().value_unsafe());
        return true;
      case element_type::BOOL:
        out = element.get_bool().value_unsafe();
        return true;
      case element_type::NULL_VALUE:
        out = nullptr;
        return true;
    }
    return false;
  }

  simdjson::dom::parser parser_{kLargestText};
  std::vector<char> padded_;
  bool zero_seen_ = false;
};

template <typename J>
Result<J> parse_capped(std::string_view text) {
  // The parser would skip a leading byte order mark; a text that starts with one is not a
  // JSON document (a client body or tool arguments beginning with U+FEFF are refused).
  if (text.starts_with("\xEF\xBB\xBF")) return Error("JSON text starts with a byte order mark");
  const auto too_deep = [] { return make_error("JSON nesting deeper than {} levels", kMaxJsonDepth); };
  // Checked before the tree is built, so a refused text never holds more than its own bytes;
  // a text too short to pass its budget is not read twice.
  if (text.size() > kAlwaysWithinBudget) {
    const std::size_t budget = json_tree_budget(text.size());
    if (json_tree_bytes(text, budget) > budget) return Error(std::string(kJsonTooManyValues));
  }
  J result;
  DepthCappedBuilder<J> builder(result);
  try {
    if (auto read = FastReader::read<J>(text)) return std::move(*read);
    // The builder stops the parse only for depth; a syntax error throws.
    if (!J::sax_parse(text.begin(), text.end(), &builder)) return too_deep();
  } catch (const std::exception& e) {
    // A text too deep is refused as such wherever its syntax goes wrong, as if its depth had
    // been checked first.
    if (json_nesting_depth(text) > kMaxJsonDepth) return too_deep();
    return Error(e.what());
  }
  return result;
}

template <typename J>
std::string dump_safe(const J& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only reachable on allocation failure; an empty text is the safest reply.
    return std::string();
  }
}

// Compact text of a value, byte for byte what nlohmann's dump(-1, ' ', false, replace) writes,
// without its per-byte work on the common text: a string that is valid UTF-8 is copied in runs
// between the bytes that need escaping. What is rare or subtle (floating point numbers,
// invalid UTF-8 and its replacement, binary values) is written by nlohmann itself.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        integer(v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        integer(v.get<std::uint64_t>());
        return;
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        return;
      case Json::value_t::object: {
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
          if (!first) out_ += ',';
          first = false;
          string(key);
          out_ += ':';
          value(member);
        }
        out_ += '}';
        return;
      }
      case Json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& element : v.get_ref<const Json::array_t&>()) {
          if (!first) out_ += ',';
          first = false;
          value(element);
        }
        out_ += ']';
        return;
      }
      default:  // floating point numbers, binary values, discarded
        out_ += v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
        return;
    }
  }

 private:
  template <class Integer>
  void integer(Integer n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out_.append(digits, end);
  }

  void string(const std::string& text) {
    // A text that must grow for a long string is given room for it, some escapes and what
    // usually follows it. Left to itself, a long string written into a short text leaves it
    // exactly full, and the closing quote copies it into one twice its size.
    constexpr std::size_t kLongString = 64 * 1024;
    const std::size_t needed = out_.size() + text.size() + 2;
    if (text.size() >= kLongString && needed > out_.capacity()) {
      out_.reserve(std::max(2 * out_.capacity(), needed + text.size() / 8 + 4096));
    }
    const std::size_t start = out_.size();
    out_ += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p;  // the start of the bytes not yet copied
    while (p < end) {
      // Whole words of plain bytes are stepped over; in the first word that holds a byte to
      // look at, the lowest flagged byte is that byte (the flags above it may be false, never
      // the ones below), so the bytes before it are stepped over too.
      while (end - p >= 8) {
        const std::uint64_t flags = needs_escape_check(load_word(p));
        if (flags != 0) {
          p += std::countr_zero(flags) / 8;
          break;
        }
        p += 8;
      }
      if (p == end) break;
      const unsigned char c = *p;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(
            std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
        if (n == 0) {
          // Invalid UTF-8: nlohmann writes the whole string, replacing what is invalid.
          out_.resize(start);
          out_ += Json(text).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
          return;
        }
        p += n;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++p;
        continue;
      }
      out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      switch (c) {
        case '"': out_.append("\\\"", 2); break;
        case '\\': out_.append("\\\\", 2); break;
        case '\b': out_.append("\\b", 2); break;
        case '\f': out_.append("\\f", 2); break;
        case '\n': out_.append("\\n", 2); break;
        case '\r': out_.append("\\r", 2); break;
        case '\t': out_.append("\\t", 2); break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(escaped, sizeof escaped);
          break;
        }
      }
      run = ++p;
    }
    out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    out_ += '"';
  }

  std::string& out_;
};

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_capped<Json>(text); }
Result<OrderedJson> parse_ordered_json(std::string_view text) {
  return parse_capped<OrderedJson>(text);
}

std::string dump_json(const Json& value) {
  try {
    std::string out;
    CompactWriter(out).value(value);
    return out;
  } catch (const std::exception&) {
    // Only reachable on allocation failure; an empty text is the safest reply.
    return std::string();
  }
}
std::string dump_json(const OrderedJson& value) { return dump_safe(value, -1); }
std::string dump_json_pretty(const Json& value, int indent) { return dump_safe(value, indent); }
std::string dump_json_pretty(const OrderedJson& value, int indent) {
  return dump_safe(value, indent);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& obj = object.get_ref<const Json::object_t&>();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

Json* member(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto& obj = object.get_ref<Json::object_t&>();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

bool has_member(const Json& object, std::string_view key) { return member(object, key) != nullptr; }

std::optional<std::string_view> as_string(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}

std::optional<int64_t> as_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<int64_t>();
  }
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

std::optional<uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    int64_t i = value.get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<std::string_view> get_string(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m ? as_string(*m) : std::nullopt;
}
std::optional<int64_t> get_i64(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m ? as_i64(*m) : std::nullopt;
}
std::optional<uint64_t> get_u64(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m ? as_u64(*m) : std::nullopt;
}
std::optional<bool> get_bool(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m ? as_bool(*m) : std::nullopt;
}
const Json* get_object(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return (m && m->is_object()) ? m : nullptr;
}
const Json* get_array(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return (m && m->is_array()) ? m : nullptr;
}

}  // namespace util
