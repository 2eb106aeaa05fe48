// JSON on nlohmann::json: the one parse helper for outside input (depth-capped, never throws),
// the one dump helper (invalid UTF-8 replaced, never throws), and non-throwing accessors so
// converters can read mistyped members without exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/util/result.h"

namespace util {

// Generic JSON value; objects keep their keys in ascending byte order.
using Json = nlohmann::json;
// JSON value whose objects keep insertion (or file) order.
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted from outside input.
inline constexpr int kMaxJsonDepth = 128;

// Returns the deepest nesting of arrays/objects in `text` (strings skipped), stopping early
// once `limit` is exceeded. Linear, allocation free.
int json_nesting_depth(std::string_view text, int limit = kMaxJsonDepth);

// Parses one JSON document (surrounding white space allowed, nothing else after it).
// Refuses a leading byte order mark, nesting deeper than kMaxJsonDepth and, before building
// anything, a text whose tree would cost far more than its length (see json_cost.h: a body
// of empty values would otherwise take many times its size); never throws.
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);

// Compact text (no white space between tokens); invalid UTF-8 in strings becomes U+FFFD.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);
// Pretty text with the given indentation, no trailing newline.
std::string dump_json_pretty(const Json& value, int indent = 2);
std::string dump_json_pretty(const OrderedJson& value, int indent = 2);

// ---- non-throwing accessors ----
// Each returns nothing when `object` is not an object, the member is absent, or it has
// another type. Integers: only values that fit the asked type (unsigned and signed storage
// both accepted; floats refused).

const Json* member(const Json& object, std::string_view key);
Json* member(Json& object, std::string_view key);
bool has_member(const Json& object, std::string_view key);

std::optional<std::string_view> as_string(const Json& value);
std::optional<int64_t> as_i64(const Json& value);
std::optional<uint64_t> as_u64(const Json& value);
std::optional<bool> as_bool(const Json& value);

std::optional<std::string_view> get_string(const Json& object, std::string_view key);
std::optional<int64_t> get_i64(const Json& object, std::string_view key);
std::optional<uint64_t> get_u64(const Json& object, std::string_view key);
std::optional<bool> get_bool(const Json& object, std::string_view key);
const Json* get_object(const Json& object, std::string_view key);
const Json* get_array(const Json& object, std::string_view key);

}  // namespace util
