// Reading configuration records from JSON and writing them back.
//
// Reading rules, common to every record: a missing key keeps the record's default; an explicit
// null unsets an optional key and is refused for any other; unrecognised keys are skipped;
// a record key named twice in one object of a text is refused ("duplicate field `port`");
// numbers must be integers that fit the key's width; a record may also be given as an array
// of its values in key order. Any refused value refuses the whole document. Errors name the
// fault, the line and column (when reading text) and the key path, e.g.
//   invalid type: null, expected struct DefaultsConfig at line 4 column 15 (key path: defaults)
//
// Writing: every key in declaration order, unset optionals as null (only `requestLogging` and
// `responseLogging` of GatewayConfig are left out while unset); route maps in entry order.
#pragma once

#include <string>
#include <string_view>

#include "core/config/types.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace config {

struct SourceNode;

// ---- reading ----

// The configuration file's text. Route maps keep the text's order; a repeated route key keeps
// its first place and takes its last value.
util::Result<GatewayConfig> parse_config_text(std::string_view text);

// A whole configuration sent as a JSON value (the admin API's update). Takes an
// insertion-ordered value on purpose: a sorted generic value would have reordered every route
// map, putting a catch-all "*" before more specific patterns. Parse request bodies with
// util::parse_ordered_json.
util::Result<GatewayConfig> config_from_json(const util::OrderedJson& value);
// A sorted generic value has already lost the sender's route order; refuse it at compile time
// (nlohmann would otherwise convert it silently).
util::Result<GatewayConfig> config_from_json(const util::Json& value) = delete;

// One record (any record type of types.h) from a JSON value, e.g. the `routing` or `paths`
// member of a custom-endpoint request. `key_path` prefixes the key path in error messages.
template <class Record>
util::Result<Record> record_from_json(const util::OrderedJson& value, std::string_view key_path = {});
template <class Record>
util::Result<Record> record_from_json(const util::Json& value, std::string_view key_path = {}) = delete;

// One member value of an admin request body, read from its parsed text with the records'
// rules (nested records keep theirs). `text` is the whole body the node was parsed from.
// Errors read "{key path}: {fault} at line L column C", the path left out when empty, e.g.
//   paths[0].path: invalid type: null, expected a string at line 1 column 21
// Instantiated for std::string, bool, int64_t, std::vector<std::string>, a string map,
// std::vector<EndpointPathConfig> and EndpointRoutingConfig.
template <class T>
util::Result<T> body_value_from_source(const SourceNode& node, std::string_view text, std::string_view key_path);

// ---- writing ----

// The file form: two-space indentation, no newline after the final brace. Fails only on text
// that is not valid UTF-8.
util::Result<std::string> to_pretty_json(const GatewayConfig& config);

// Declaration-ordered values (dump them with util::dump_json for compact replies).
util::OrderedJson to_ordered_json(const GatewayConfig& value);
util::OrderedJson to_ordered_json(const HttpConfig& value);
util::OrderedJson to_ordered_json(const HttpsConfig& value);
util::OrderedJson to_ordered_json(const WebAuthConfig& value);
util::OrderedJson to_ordered_json(const ProviderConfig& value);
util::OrderedJson to_ordered_json(const ProviderModelConfig& value);
util::OrderedJson to_ordered_json(const DefaultsConfig& value);
util::OrderedJson to_ordered_json(const EndpointRoutingConfig& value);
util::OrderedJson to_ordered_json(const EndpointValidationConfig& value);
util::OrderedJson to_ordered_json(const EndpointCompatibilityConfig& value);
util::OrderedJson to_ordered_json(const CustomEndpointConfig& value);
util::OrderedJson to_ordered_json(const EndpointPathConfig& value);
util::OrderedJson to_ordered_json(const RoutingPreset& value);
util::OrderedJson to_ordered_json(const RouteMap& value);

// Generic values: every object's keys in ascending order, route maps included.
util::Json to_json_value(const GatewayConfig& value);
util::Json to_json_value(const HttpConfig& value);
util::Json to_json_value(const HttpsConfig& value);
util::Json to_json_value(const WebAuthConfig& value);
util::Json to_json_value(const ProviderConfig& value);
util::Json to_json_value(const ProviderModelConfig& value);
util::Json to_json_value(const DefaultsConfig& value);
util::Json to_json_value(const EndpointRoutingConfig& value);
util::Json to_json_value(const EndpointValidationConfig& value);
util::Json to_json_value(const EndpointCompatibilityConfig& value);
util::Json to_json_value(const CustomEndpointConfig& value);
util::Json to_json_value(const EndpointPathConfig& value);
util::Json to_json_value(const RoutingPreset& value);
util::Json to_json_value(const RouteMap& value);

}  // namespace config
