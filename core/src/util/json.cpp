// Depth-capped parsing, safe dumping and non-throwing accessors for nlohmann::json.
#include "util/json.h"

#include <limits>

namespace util {

// Text is checked before it becomes a value: json_nesting_depth scans the raw characters,
// parse_capped refuses a byte order mark or too many levels, and only then does nlohmann parse,
// its exceptions turned into a Result. Reading goes through member, which yields a pointer into
// the document or null; the as_ functions convert one value by its type, and the get_ functions
// join the two, so a missing key and a wrong type look alike to the caller. A string is not
// coerced: "5" does not read as a number.
int json_nesting_depth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char c = *p++;
    switch (c) {
      // Brackets inside a string are text, not nesting: {"a":"[["} has depth 1.
      case '"':
        // Skip the string, honouring backslash escapes.
        while (p < end) {
          char s = *p++;
          if (s == '\\') {
            // The escaped character is consumed too, so \" does not end the string; the bound
            // covers text that stops right after a backslash.
            if (p < end) ++p;
          } else if (s == '"') {
            break;
          }
        }
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // Stops at the first level past the limit: with limit 2, "[[[" returns 3 and the rest is
          // not read.
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        // A stray closer cannot take the depth below zero, so "]][" still counts 1; the scan
        // leaves bad syntax to the parser.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

namespace {

template <typename J>
Result<J> parse_capped(std::string_view text) {
  // The parser would skip a leading byte order mark; a text that starts with one is not a
  // JSON document (a client body or tool arguments beginning with U+FEFF are refused).
  if (text.starts_with("\xEF\xBB\xBF")) return Error("JSON text starts with a byte order mark");
  if (json_nesting_depth(text) > kMaxJsonDepth) {
    return make_error("JSON nesting deeper than {} levels", kMaxJsonDepth);
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

template <typename J>
std::string dump_safe(const J& value, int indent) {
  try {
    // Invalid UTF-8 is written as U+FFFD instead of throwing, and other non-ASCII text stays
    // unescaped. A negative indent gives one compact line.
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only reachable on allocation failure; an empty text is the safest reply.
    return std::string();
  }
}

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_capped<Json>(text); }
Result<OrderedJson> parse_ordered_json(std::string_view text) {
  return parse_capped<OrderedJson>(text);
}

std::string dump_json(const Json& value) { return dump_safe(value, -1); }
std::string dump_json(const OrderedJson& value) { return dump_safe(value, -1); }
std::string dump_json_pretty(const Json& value, int indent) { return dump_safe(value, indent); }
std::string dump_json_pretty(const OrderedJson& value, int indent) {
  return dump_safe(value, indent);
}

// The pointer borrows from `object` and must not outlive it. A member holding JSON null gives a
// non-null pointer.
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
  // nlohmann's is_number_integer is also true for unsigned values, so those are excluded here and
  // range-checked below.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<int64_t>();
  }
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    // 9223372036854775808, one past the largest int64_t, gives nothing instead of wrapping
    // negative.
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

// Integers convert too; beyond 2^53 the double may be rounded.
std::optional<double> as_f64(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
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
std::optional<double> get_f64(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m ? as_f64(*m) : std::nullopt;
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
