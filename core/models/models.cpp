// Model list and token estimate for the routes that never call a provider.
#include "core/models/models.h"

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/routing/routing.h"
#include "core/util/text.h"
#include "core/util/time.h"

namespace models {

// Builds the model list from configuration alone and delegates token estimates to routing, so both
// places count alike. Names and their targets are first gathered in a map of sets, from the
// endpoint's routes and then from the providers, and only then turned into JSON. The containers
// merge duplicates and set the order, so gathering order does not show in the reply.
uint64_t walk(const util::Json& value) { return routing::estimate_token_budget(value); }

util::Json build_models_response(const config::GatewayConfig& config, std::string_view endpoint_name,
                                 int64_t created_seconds) {
  std::map<std::string, std::set<std::string>> targets;
  auto section = config.endpoint_routing.find(std::string(endpoint_name));
  // An endpoint without a routing section still lists the providers' models.
  if (section != config.endpoint_routing.end()) {
    for (const auto& [key, target] : section->second.model_routes) {
      std::string_view name = util::trim(key);
      // Keys that differ only in outer whitespace share one entry; the target itself is kept
      // untrimmed.
      if (!name.empty()) targets[std::string(name)].insert(target);
    }
  }
  for (const auto& provider : config.providers) {
    if (provider.default_model) {
      // If provider "p1" has default "m" and also lists "m", both add "p1:m" and the set keeps
      // one. Provider "p2" with the same model adds "p2:m" to that entry.
      targets[*provider.default_model].insert(fmt::format("{}:{}", provider.id, *provider.default_model));
    }
    for (const auto& model : provider.models) targets[model.id].insert(fmt::format("{}:{}", provider.id, model.id));
  }
  util::Json data = util::Json::array();
  for (const auto& [name, routes] : targets) {
    util::Json route_list = util::Json::array();
    for (const auto& target : routes) route_list.push_back(util::Json{{"target", target}});
    data.push_back(util::Json{{"created", created_seconds},
                              {"id", name},
                              {"metadata", util::Json{{"routes", std::move(route_list)}}},
                              {"object", "model"},
                              {"owned_by", "gateway"},
                              {"permission", util::Json::array()}});
  }
  return data;
}

util::Json model_list_reply(const config::GatewayConfig& config, std::string_view endpoint_name) {
  return util::Json{{"data", build_models_response(config, endpoint_name, util::now_ms() / 1000)},
                    {"object", "list"}};
}

}  // namespace models
