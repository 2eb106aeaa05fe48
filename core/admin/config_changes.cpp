// The admin API's configuration edits: custom endpoints, routing presets and the whole update.
#include "core/admin/config_changes.h"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/ustring.h>

#include "core/config/codec.h"
#include "core/util/text.h"

namespace admin {

namespace {

using config::CustomEndpointConfig;
using config::EndpointPathConfig;
using config::GatewayConfig;
using config::RoutingPreset;

// The member of an object body, or the element of an array body at the member's position.
const util::OrderedJson* body_member(const util::OrderedJson& body, std::string_view name, size_t position) {
  // An array too short for the position counts as the member being left out, the same null result
  // as a name that is not found. A JSON null still comes back as a pointer, so callers test for it
  // themselves.
  if (body.is_array()) return position < body.size() ? &body[position] : nullptr;
  auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

// Matched exactly, case included: "openai-chat" passes, "OpenAI-Chat" is refused.
constexpr std::string_view kProtocols[] = {"anthropic", "openai-chat", "openai-responses", "openai-auto"};

bool accepted_protocol(std::string_view protocol) {
  return std::find(std::begin(kProtocols), std::end(kProtocols), protocol) != std::end(kProtocols);
}

// Plain string equality, so callers put a candidate through custom_base_path before asking.
bool path_taken(const std::vector<EndpointPathConfig>& taken, std::string_view path) {
  return std::any_of(taken.begin(), taken.end(), [&](const EndpointPathConfig& p) { return p.path == path; });
}

// The pointer goes into config.custom_endpoints and is lost once an endpoint is added to or erased
// from that vector. Among equal ids the first one is returned.
CustomEndpointConfig* find_endpoint(GatewayConfig& config, std::string_view id) {
  for (auto& endpoint : config.custom_endpoints) {
    if (endpoint.id == id) return &endpoint;
  }
  return nullptr;
}

// Full Unicode lower case (context-sensitive final sigma included); invalid text is kept.
std::string unicode_lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // UTF-8 never needs more UTF-16 units than it has bytes (three bytes give one unit, four give
  // two), so the byte count plus a terminator is enough.
  std::vector<UChar> utf16(text.size() + 1);
  int32_t utf16_length = 0;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  // Lower case can be longer than its source: İ, one unit, becomes i plus a combining dot, two
  // units. Three units for each one leave room for that.
  std::vector<UChar> lower(static_cast<size_t>(utf16_length) * 3 + 1);
  int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), utf16_length,
                                      "", &status);
  if (U_FAILURE(status)) return std::string(text);
  // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for two
  // units, so this bound holds for all text.
  std::string out(static_cast<size_t>(lower_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  // Cuts off the unused tail, whose NUL bytes would otherwise take part when the keys are
  // compared.
  out.resize(static_cast<size_t>(out_length));
  return out;
}

// Sorts by a lower-case key worked out once per preset and compared byte by byte. The sort is
// stable, so names that differ only in case keep their order: "beta", "Alpha", "alpha" becomes
// "Alpha", "alpha", "beta".
void sort_presets(std::vector<RoutingPreset>& presets) {
  if (presets.size() < 2) return;
  std::vector<std::pair<std::string, RoutingPreset>> keyed;
  keyed.reserve(presets.size());
  // The key is a finished string before the pair takes over the preset, so the name is still there
  // to be read.
  for (auto& preset : presets) keyed.emplace_back(unicode_lower(preset.name), std::move(preset));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  presets.clear();
  for (auto& [key, preset] : keyed) presets.push_back(std::move(preset));
}

// A missing name and one that trims to nothing both give none, which the callers turn into the
// same 400. The trimmed text is what gets compared and stored.
std::optional<std::string> required_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string_view trimmed = util::trim(*name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The preset list of a checked endpoint; built-in entries are created when `create` is set.
std::vector<RoutingPreset>* preset_list(GatewayConfig& config, const std::string& endpoint, bool create) {
  if (endpoint == "anthropic" || endpoint == "openai") {
    auto it = config.routing_presets.find(endpoint);
    if (it == config.routing_presets.end()) {
      // Callers that only look for an existing preset get null here and answer "Preset not found",
      // rather than leaving an empty list behind in the configuration.
      if (!create) return nullptr;
      it = config.routing_presets.emplace(endpoint, std::vector<RoutingPreset>{}).first;
    }
    return &it->second;
  }
  CustomEndpointConfig* custom = find_endpoint(config, endpoint);
  return custom == nullptr ? nullptr : &custom->routing_presets;
}

// The starting section for an endpoint that has none when a preset is applied to it. Only the
// defaults are copied; the caller fills in model_routes afterwards.
config::EndpointRoutingConfig routing_from_top_level_defaults(const GatewayConfig& config) {
  config::EndpointRoutingConfig routing;
  routing.defaults = config.defaults;
  return routing;
}

const Refusal kPresetNameRequired{400, "Preset name is required"};
const Refusal kUnsupportedEndpoint{400, "Unsupported endpoint"};
const Refusal kPresetNotFound{404, "Preset not found"};
const Refusal kEndpointNotFound{404, "Endpoint not found"};

}  // namespace

BodyRead<CustomEndpointBody> read_custom_endpoint_body(const config::SourceNode& root, std::string_view text) {
  // The order is part of the interface: it gives each member's position in an array body and is
  // the index used by the reads below. In ["a", "b"], "a" is the id and "b" the label. A change
  // here must be matched in both places.
  static constexpr std::string_view kMembers[] = {"id",       "label",    "deletable", "paths",
                                                  "path",     "protocol", "enabled",   "routing"};
  auto opened = BodyRecord::open(root, text, "CustomEndpointBody", kMembers);
  if (!opened) return std::move(opened).error();
  const BodyRecord& record = *opened;
  CustomEndpointBody body;
  BodyFault fault;
  // The chain stops at the first member that fails, so the fault reported is the earliest one in
  // declaration order.
  if (!read_member(record, 0, body.id, fault) || !read_member(record, 1, body.label, fault) ||
      !read_member(record, 2, body.deletable, fault) || !read_member(record, 3, body.paths, fault) ||
      !read_member(record, 4, body.path, fault) || !read_member(record, 5, body.protocol, fault) ||
      !read_member(record, 6, body.enabled, fault) || !read_member(record, 7, body.routing, fault)) {
    return fault;
  }
  return body;
}

// The body is checked in full (400) before it is compared with the stored endpoints (409). All
// edits go to a copy of the snapshot, so a refusal at any point simply drops that copy.
Outcome<EndpointChange> create_custom_endpoint(const GatewayConfig& snapshot, const CustomEndpointBody& body) {
  const std::string_view id = body.id ? util::trim(*body.id) : std::string_view();
  if (id.empty()) return Refusal{400, "Invalid endpoint id"};
  const std::string_view label = body.label ? util::trim(*body.label) : std::string_view();
  if (label.empty()) return Refusal{400, "Invalid endpoint label"};

  std::vector<EndpointPathConfig> candidates;
  // When `paths` is given it decides alone, and `path` and `protocol` are not looked at. An empty
  // array is refused rather than falling back to them.
  if (body.paths) {
    if (body.paths->empty()) return Refusal{400, "paths must be a non-empty array"};
    candidates = *body.paths;
  } else {
    if (!body.path || !body.protocol) {
      return Refusal{400, R"(Must provide either "paths" array or "path" and "protocol")"};
    }
    candidates.push_back({*body.path, *body.protocol});
  }
  for (auto& entry : candidates) {
    if (util::trim(entry.path).empty()) return Refusal{400, "Invalid path in paths array"};
    if (!accepted_protocol(entry.protocol)) return Refusal{400, fmt::format(R"(Invalid protocol "{}")", entry.protocol)};
    // Replaced in place, so the conflict check below and the stored endpoint both use the same
    // form of the path. Comparing the text as sent could miss a clash.
    entry.path = routing::custom_base_path(entry.path);
  }

  EndpointChange change{snapshot, {}};
  for (const auto& stored : change.config.custom_endpoints) {
    // Compared with the trimmed id, which is also the one stored, so spaces around an id do not
    // make it a new one.
    if (stored.id == id) return Refusal{409, "Endpoint with this id already exists"};
  }
  std::vector<EndpointPathConfig> taken;
  for (const auto& stored : change.config.custom_endpoints) {
    for (auto& p : custom_endpoint_effective_paths(stored)) taken.push_back(std::move(p));
  }
  for (const auto& entry : candidates) {
    if (path_taken(taken, entry.path)) return Refusal{409, fmt::format(R"(Path "{}" already exists)", entry.path)};
  }

  CustomEndpointConfig endpoint;
  endpoint.id = std::string(id);
  endpoint.label = std::string(label);
  endpoint.paths = std::move(candidates);
  // An absent flag is stored as an explicit true, for `enabled` as well.
  endpoint.deletable = body.deletable.value_or(true);
  endpoint.enabled = body.enabled.value_or(true);
  // Stays none when not given. A preset created for such an endpoint then captures an empty route
  // map, and applying one creates the section.
  endpoint.routing = body.routing;
  // The list takes a copy first and the reply takes the original by move; the other way round, an
  // emptied endpoint would be stored.
  change.config.custom_endpoints.push_back(endpoint);
  change.endpoint = std::move(endpoint);
  return change;
}

// A partial edit: members that are not given keep their stored values. The endpoint is chosen by
// `id` alone; an id in the body is not read, so an endpoint cannot be renamed this way.
Outcome<EndpointChange> update_custom_endpoint(const GatewayConfig& snapshot, std::string_view id,
                                               const CustomEndpointBody& body) {
  EndpointChange change{snapshot, {}};
  auto& endpoints = change.config.custom_endpoints;
  auto it = std::find_if(endpoints.begin(), endpoints.end(), [&](const auto& e) { return e.id == id; });
  if (it == endpoints.end()) return kEndpointNotFound;
  // The index serves twice: to leave this endpoint out of the conflict check and to write the
  // result back.
  const size_t position = static_cast<size_t>(it - endpoints.begin());
  // Work goes on in a separate copy, which replaces the stored entry only after the last check has
  // passed.
  CustomEndpointConfig endpoint = *it;

  if (body.label) {
    std::string_view label = util::trim(*body.label);
    if (label.empty()) return Refusal{400, "Invalid endpoint label"};
    endpoint.label = std::string(label);
  }
  // These conditions test whether the member was given, not its value: an explicit false is
  // stored, while an absent member changes nothing.
  if (body.deletable) endpoint.deletable = body.deletable;
  if (body.enabled) endpoint.enabled = body.enabled;
  // The section is replaced as a whole, not merged with the stored one, so anything the client
  // leaves out of it is not kept from before.
  if (body.routing) endpoint.routing = body.routing;

  // Stays none when the body says nothing about paths; the stored paths are then neither checked
  // nor touched.
  std::optional<std::vector<EndpointPathConfig>> candidates;
  if (body.paths) {
    if (body.paths->empty()) return Refusal{400, "paths must be a non-empty array"};
    candidates = *body.paths;
  } else if (body.path && body.protocol) {
    candidates = std::vector<EndpointPathConfig>{{*body.path, *body.protocol}};
  } else if (body.path || body.protocol) {
    // One half of the pair cannot be applied alone. A body with only a `path` is refused rather
    // than combined with the stored protocol.
    return Refusal{400, "Invalid path/protocol update"};
  }
  if (candidates) {
    for (auto& entry : *candidates) {
      if (util::trim(entry.path).empty() || !accepted_protocol(entry.protocol)) {
        return Refusal{400, "Invalid path or protocol"};
      }
      entry.path = routing::custom_base_path(entry.path);
    }
    std::vector<EndpointPathConfig> taken;
    for (size_t i = 0; i < endpoints.size(); ++i) {
      // The endpoint's own paths do not count as taken, so a client may send its present paths
      // back, or keep some of them, without a 409.
      if (i == position) continue;
      for (auto& p : custom_endpoint_effective_paths(endpoints[i])) taken.push_back(std::move(p));
    }
    for (const auto& entry : *candidates) {
      if (path_taken(taken, entry.path)) {
        return Refusal{409, fmt::format(R"(Path "{}" already in use by another endpoint)", entry.path)};
      }
    }
    endpoint.paths = std::move(*candidates);
    // The paths now live in the list alone. Leaving the single `path` and `protocol` set would
    // give the endpoint two descriptions of where it listens.
    endpoint.path.reset();
    endpoint.protocol.reset();
  }
  endpoints[position] = endpoint;
  change.endpoint = std::move(endpoint);
  return change;
}

Outcome<GatewayConfig> delete_custom_endpoint(const GatewayConfig& snapshot, std::string_view id) {
  GatewayConfig config = snapshot;
  auto& endpoints = config.custom_endpoints;
  auto it = std::find_if(endpoints.begin(), endpoints.end(), [&](const auto& e) { return e.id == id; });
  if (it == endpoints.end()) return kEndpointNotFound;
  // True only when the flag holds false; an endpoint without the flag can be deleted.
  if (it->deletable == false) return Refusal{403, "This endpoint cannot be deleted"};
  // Removes each entry with this id, should there be several, and leaves `it` invalid.
  std::erase_if(endpoints, [&](const auto& e) { return e.id == id; });
  return config;
}

// An absent or null name is no fault at this stage: it comes back as none, and the preset
// functions refuse it with "Preset name is required".
BodyRead<std::optional<std::string>> read_preset_name_body(const config::SourceNode& root, std::string_view text) {
  static constexpr std::string_view kMembers[] = {"name"};
  auto opened = BodyRecord::open(root, text, "PresetNameBody", kMembers);
  if (!opened) return std::move(opened).error();
  std::optional<std::string> name;
  BodyFault fault;
  if (!read_member(*opened, 0, name, fault)) return fault;
  return name;
}

// The text is neither trimmed nor changed in case. The two built-in names are tested first, so
// they win over a custom endpoint with the same id.
std::optional<std::string> parse_preset_endpoint(const GatewayConfig& config, std::string_view endpoint) {
  if (endpoint == "anthropic" || endpoint == "openai") return std::string(endpoint);
  for (const auto& custom : config.custom_endpoints) {
    if (custom.id == endpoint) return std::string(endpoint);
  }
  return std::nullopt;
}

// Saves the endpoint's current model routes under a new name. The name is checked first, then the
// endpoint, then whether the name is free, so a request with several problems is answered with the
// first of these.
Outcome<PresetChange> create_routing_preset(const GatewayConfig& snapshot, std::string_view endpoint_text,
                                            const std::optional<std::string>& name, int64_t now_ms) {
  auto trimmed = required_name(name);
  if (!trimmed) return kPresetNameRequired;
  auto endpoint = parse_preset_endpoint(snapshot, endpoint_text);
  if (!endpoint) return kUnsupportedEndpoint;

  PresetChange change{snapshot, {}};
  GatewayConfig& config = change.config;
  config::RouteMap routes;
  if (*endpoint == "anthropic") {
    auto section = config.endpoint_routing.find("anthropic");
    // An existing section decides even if its route map is empty; the top-level model_routes are
    // used only when there is no section at all.
    routes = section != config.endpoint_routing.end() ? section->second.model_routes : config.model_routes;
  } else if (*endpoint == "openai") {
    auto section = config.endpoint_routing.find("openai");
    // There is no fallback to the top level here: without a section the preset is stored with an
    // empty route map.
    if (section != config.endpoint_routing.end()) routes = section->second.model_routes;
  } else if (const CustomEndpointConfig* custom = find_endpoint(config, *endpoint); custom && custom->routing) {
    routes = custom->routing->model_routes;
  }

  // Cannot be null: the endpoint was found in the snapshot this configuration was copied from, and
  // a missing built-in list is created.
  std::vector<RoutingPreset>* list = preset_list(config, *endpoint, true);
  for (const auto& preset : *list) {
    // Only ASCII letters are folded. "Fast" and "fast" clash, while "É" and "é" may stand side by
    // side, although sort_presets gives both the same key.
    if (util::ascii_iequals(preset.name, *trimmed)) return Refusal{409, "Preset name already exists"};
  }
  list->push_back(RoutingPreset{*trimmed, std::move(routes), now_ms});
  sort_presets(*list);
  change.presets = *list;
  return change;
}

// Puts a saved preset's routes in force for its endpoint. The preset list itself is left as it
// was.
Outcome<GatewayConfig> apply_routing_preset(const GatewayConfig& snapshot, std::string_view endpoint_text,
                                            const std::optional<std::string>& name) {
  auto trimmed = required_name(name);
  if (!trimmed) return kPresetNameRequired;
  auto endpoint = parse_preset_endpoint(snapshot, endpoint_text);
  if (!endpoint) return kUnsupportedEndpoint;

  GatewayConfig config = snapshot;
  const bool builtin = *endpoint == "anthropic" || *endpoint == "openai";
  std::vector<RoutingPreset>* list = preset_list(config, *endpoint, false);
  const RoutingPreset* found = nullptr;
  if (list != nullptr) {
    for (const auto& preset : *list) {
      // The built-in endpoints need the exact name, custom ones ignore ASCII case: "fast" finds a
      // preset called "Fast" only on a custom endpoint.
      if (builtin ? preset.name == *trimmed : util::ascii_iequals(preset.name, *trimmed)) {
        found = &preset;
        break;
      }
    }
  }
  if (found == nullptr) return kPresetNotFound;
  // Copied, not moved: `found` points into the configuration being returned, and the preset must
  // keep its routes to be applied again.
  config::RouteMap routes = found->model_routes;

  if (builtin) {
    auto section = config.endpoint_routing.find(*endpoint);
    if (section == config.endpoint_routing.end()) {
      // Only a new section starts from the top-level defaults. One that already exists keeps its
      // own, and just its routes are replaced.
      section = config.endpoint_routing.emplace(*endpoint, routing_from_top_level_defaults(config)).first;
    }
    section->second.model_routes = routes;
    // The top-level routes follow the "anthropic" section, so both hold the same map. The section
    // took its copy on the line before; moving first would leave it empty.
    if (*endpoint == "anthropic") config.model_routes = std::move(routes);
  } else {
    // Not null, since parse_preset_endpoint found this id in the same list.
    CustomEndpointConfig* custom = find_endpoint(config, *endpoint);
    if (!custom->routing) custom->routing = routing_from_top_level_defaults(config);
    custom->routing->model_routes = std::move(routes);
  }
  return config;
}

// The name is compared exactly as given, neither trimmed nor folded, on custom endpoints too.
// "fast" can therefore apply a custom preset "Fast" but not delete it.
Outcome<PresetChange> delete_routing_preset(const GatewayConfig& snapshot, std::string_view endpoint_text,
                                            std::string_view name) {
  auto endpoint = parse_preset_endpoint(snapshot, endpoint_text);
  if (!endpoint) return kUnsupportedEndpoint;
  PresetChange change{snapshot, {}};
  std::vector<RoutingPreset>* list = preset_list(change.config, *endpoint, false);
  if (list == nullptr) return kPresetNotFound;
  if (std::erase_if(*list, [&](const RoutingPreset& preset) { return preset.name == name; }) == 0) {
    return kPresetNotFound;
  }
  change.presets = *list;
  return change;
}

// The login settings have three cases. Without `webAuth` the stored ones stay; with null the
// decoded result stands; with a value, each missing or null login member is filled from the stored
// settings.
Outcome<GatewayConfig> config_for_update(const GatewayConfig& stored, const util::OrderedJson& body) {
  auto decoded = config::config_from_json(body);
  if (!decoded) return Refusal{400, fmt::format("Invalid config payload: {}", decoded.error().full_text())};
  GatewayConfig config = std::move(*decoded);
  // Looked up in the raw body because the decoded configuration alone does not show whether the
  // member was absent or null.
  const util::OrderedJson* web_auth = nullptr;
  if (body.is_object()) {
    auto it = body.find("webAuth");
    if (it != body.end()) web_auth = &*it;
  }
  if (web_auth == nullptr) {
    config.web_auth = stored.web_auth;
  } else if (!web_auth->is_null() && config.web_auth && stored.web_auth) {
    // Members of the body's own `webAuth`, by name or, in its array form, by position.
    auto given = [&](const char* key, size_t position) {
      const util::OrderedJson* member = body_member(*web_auth, key, position);
      return member != nullptr && !member->is_null();
    };
    // A body with only {"username": "ops"} thus changes the name and keeps the stored hash and
    // salt. Position 0 of the array form is not carried over here.
    if (!given("username", 1)) config.web_auth->username = stored.web_auth->username;
    if (!given("passwordHash", 2)) config.web_auth->password_hash = stored.web_auth->password_hash;
    if (!given("passwordSalt", 3)) config.web_auth->password_salt = stored.web_auth->password_salt;
  }
  return config;
}

}  // namespace admin
