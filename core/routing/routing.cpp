// Model routing rules: choose the routing section of the endpoint, then try the mapped route,
// the alias route, the requested model itself, the defaults and finally the fallback.
#include "core/routing/routing.h"

#include <algorithm>
#include <cstring>

#include "core/util/saturating.h"
#include "core/util/text.h"

namespace routing {

namespace {

// The failures of resolve_route: no provider at all, no section for the endpoint, a fallback that
// finds no model in any provider, and no match while the fallback is off.
constexpr std::string_view kNoProviders = "未配置任何模型提供商，请先在 Web UI 中添加 Provider。";
constexpr std::string_view kNoRoutingConfig = "未找到端点路由配置";
constexpr std::string_view kNoModels = "未配置任何模型，请在 Web UI 中为至少一个 Provider 添加模型。";
constexpr std::string_view kNoMatch = "未找到匹配模型，请在请求中指定模型或在配置中启用回退策略。";

// Lower-cases the way Unicode does for every character whose lower case can take part in an
// alias: the alias rows are ASCII, and the only non-ASCII character that lower-cases into ASCII
// is the Kelvin sign (U+212A -> "k"). Other characters stay as they are; they can never make a
// row match, whatever their lower case.
std::string alias_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // compare clamps at the end of the text, so a cut-off sequence there is simply unequal. On a
    // match the three bytes become one "k": two are skipped here and the third by the loop.
    if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
      continue;
    }
    char c = text[i];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// The pointer leads into the configuration and lasts only as long as that map entry does.
const config::EndpointRoutingConfig* find_section(const config::GatewayConfig& config, std::string_view id) {
  auto it = config.endpoint_routing.find(std::string(id));
  return it == config.endpoint_routing.end() ? nullptr : &it->second;
}

// The client's protocol matters only in the last step, for a custom endpoint that has neither its
// own routing nor a section under its id.
const config::EndpointRoutingConfig* routing_section(const config::GatewayConfig& config,
                                                     const EndpointRef& endpoint, ApiProtocol client_protocol) {
  switch (endpoint.kind) {
    case EndpointRef::Kind::Anthropic: return find_section(config, "anthropic");
    case EndpointRef::Kind::OpenAi: return find_section(config, "openai");
    case EndpointRef::Kind::Custom: break;
  }
  for (const auto& custom : config.custom_endpoints) {
    if (custom.id != endpoint.custom_id) continue;
    if (custom.routing) return &*custom.routing;
    // The first endpoint with this id settles the search; without its own routing the lookup goes
    // on in the shared section map below.
    break;
  }
  if (auto* own = find_section(config, endpoint.custom_id)) return own;
  return find_section(config, client_protocol == ApiProtocol::Anthropic ? "anthropic" : "openai");
}

std::optional<RouteTarget> resolve_default(const std::optional<std::string>& target,
                                           const std::vector<config::ProviderConfig>& providers,
                                           const std::optional<std::string>& model) {
  // An unset default and one that does not resolve look the same to resolve_route, which then
  // moves on to its next rule.
  if (!target) return std::nullopt;
  return resolve_by_identifier(*target, providers, model);
}

}  // namespace

// Works through the pieces one by one without backtracking, so a key with many stars costs at most
// pieces times text length times piece length.
bool wildcard_matches(std::string_view pattern, std::string_view text) {
  // Split the key at every `*`, keeping empty pieces; the text must start with the first piece,
  // end with the last, and hold the others in order, with the runs between them free of line
  // feeds. `reach[p]` says some placement of the pieces so far ends at text offset p.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t star = pattern.find('*'); star != std::string_view::npos; star = pattern.find('*', start)) {
    pieces.push_back(pattern.substr(start, star - start));
    start = star + 1;
  }
  pieces.push_back(pattern.substr(start));
  // A key without a star has one piece and must equal the text.
  if (pieces.size() == 1) return pattern == text;

  const size_t n = text.size();
  const std::string_view first = pieces.front();
  if (!text.starts_with(first)) return false;
  std::vector<char> reach(n + 1, 0);
  // The first piece is anchored at offset 0, so its end is the single starting point.
  reach[first.size()] = 1;
  // For "gpt-*-mini" and "gpt-5-mini", reach starts as {4}. The last piece has 5 characters and
  // must end at 10, so it is tried at offset 5, where "-mini" matches, and reach becomes {10}.
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const bool last = i + 1 == pieces.size();
    std::vector<char> next(n + 1, 0);
    bool open = false;  // some reachable end lies before this offset with no line feed between
    bool any = false;
    for (size_t pos = 0; pos <= n; ++pos) {
      // Opening before the comparison lets a star stand for an empty run.
      if (reach[pos]) open = true;
      // The bounds test comes before memcmp, which would otherwise read past the text. The last
      // piece is tried only where it ends exactly at the end of the text.
      if (open && pos + piece.size() <= n && (!last || pos + piece.size() == n) &&
          std::memcmp(text.data() + pos, piece.data(), piece.size()) == 0) {
        next[pos + piece.size()] = 1;
        any = true;
      }
      // Closing after the comparison lets a piece begin with the line feed itself, while a star
      // cannot run across it.
      if (pos < n && text[pos] == '\n') open = false;
    }
    // With no placement left, later pieces cannot match either.
    if (!any) return false;
    reach.swap(next);
  }
  return reach[n] != 0;
}

std::optional<std::string> apply_model_alias(std::string_view name) {
  std::string_view trimmed = util::trim(name);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = alias_lower(trimmed);
  // The left column must be lower case, since it is compared with the lower-cased name.
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"claude-haiku-4-5", "claude-haiku-4-5-20251001"},
      {"claude-haiku-latest", "claude-haiku-4-5-20251001"},
      {"claude-haiku-4-5-20250929", "claude-haiku-4-5-20251001"},
      {"claude-sonnet-4-5", "claude-sonnet-4-5-20250929"},
      {"claude-sonnet-latest", "claude-sonnet-4-5-20250929"},
      {"claude-sonnet-4-5-preview", "claude-sonnet-4-5-20250929"},
      {"claude-3-5-haiku-latest", "claude-3-5-haiku-20241022"},
      {"claude-3-5-sonnet-latest", "claude-3-5-sonnet-20241022"},
  };
  for (const auto& [from, to] : kAliases) {
    if (lower == from) return std::string(to);
  }
  // Folds the other names of this family into one: "gpt-5.1-codex-max" becomes "gpt-5-codex". The
  // target itself is excluded, so it has no alias.
  if (lower.starts_with("gpt-5") && lower.find("-codex") != std::string::npos && lower != "gpt-5-codex") {
    return std::string("gpt-5-codex");
  }
  return std::nullopt;
}

// Example: {"a":"abcdefgh","b":[1,true,null]} gives 8/4+1 = 3 for the text and 2+1+0 for the
// array, 6 in all. The recursion goes as deep as the value is nested.
uint64_t estimate_token_budget(const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::null: return 0;
    case util::Json::value_t::boolean: return 1;
    case util::Json::value_t::number_integer:
    case util::Json::value_t::number_unsigned:
    case util::Json::value_t::number_float: return 2;
    case util::Json::value_t::string: return value.get_ref<const std::string&>().size() / 4 + 1;
    case util::Json::value_t::array:
    case util::Json::value_t::object: {
      uint64_t sum = 0;
      // Iterating over an object yields its values, which is why member names add nothing. The
      // saturating sum stays at the maximum instead of wrapping to a small number.
      for (const auto& element : value) sum = util::sat_add(sum, estimate_token_budget(element));
      return sum;
    }
    default: return 0;
  }
}

// Returns the raw target text; whether it names a usable provider is decided later by
// resolve_by_identifier.
std::optional<std::string> find_mapped_identifier(const std::optional<std::string>& model,
                                                  const config::EndpointRoutingConfig& routing) {
  if (!model) return std::nullopt;
  std::string_view trimmed = util::trim(*model);
  if (trimmed.empty()) return std::nullopt;
  if (const std::string* exact = routing.model_routes.find(trimmed)) return *exact;

  const std::string* best = nullptr;
  size_t best_specificity = 0;
  for (const auto& [key, target] : routing.model_routes) {
    if (key.find('*') == std::string::npos) continue;
    if (!wildcard_matches(key, trimmed)) continue;
    // Specificity is the number of bytes that are not stars. For "claude-haiku-4-5", the key
    // "claude-*" scores 7 and "claude-*-4-5" scores 11, so the latter wins.
    size_t specificity = key.size() - static_cast<size_t>(std::count(key.begin(), key.end(), '*'));
    // The null test admits the key "*", whose specificity is 0. The strict comparison keeps the
    // earlier key on a tie, so the iteration order of model_routes matters.
    if (best == nullptr || specificity > best_specificity) {
      best = &target;
      best_specificity = specificity;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<std::string> resolve_provider_model(const config::ProviderConfig& provider, std::string_view name) {
  // The default model counts as served even when the model list lacks it.
  auto serves = [&](std::string_view candidate) {
    if (provider.default_model && *provider.default_model == candidate) return true;
    for (const auto& model : provider.models) {
      if (model.id == candidate) return true;
    }
    return false;
  };
  // The name itself goes before its alias. A provider that lists only "claude-haiku-4-5-20251001"
  // still serves "claude-haiku-4-5", and the dated name is returned for use upstream.
  if (serves(name)) return std::string(name);
  if (auto alias = apply_model_alias(name); alias && serves(*alias)) return alias;
  return std::nullopt;
}

std::optional<RouteTarget> resolve_by_identifier(std::string_view identifier,
                                                 const std::vector<config::ProviderConfig>& providers,
                                                 const std::optional<std::string>& client_model) {
  // The first colon splits, so "p:llama3:8b" means provider "p" and model "llama3:8b". Any text
  // with a colon is read this way: a bare "llama3:8b" finds nothing unless a provider is called
  // "llama3".
  const size_t colon = identifier.find(':');
  if (colon != std::string_view::npos) {
    std::string_view provider_part = util::trim(identifier.substr(0, colon));
    std::string_view model_part = util::trim(identifier.substr(colon + 1));
    for (const auto& provider : providers) {
      if (provider.id != provider_part) continue;
      std::string model;
      // The star passes on the client's own model name, trimmed but without alias lookup; a
      // missing or blank name makes the target unusable.
      if (model_part == "*") {
        if (!client_model) return std::nullopt;
        std::string_view own = util::trim(*client_model);
        if (own.empty()) return std::nullopt;
        model = std::string(own);
      } else if (auto served = resolve_provider_model(provider, model_part)) {
        model = std::move(*served);
      } else if (model_part.empty()) {
        return std::nullopt;
      } else {
        // A model the provider does not list is passed on unchanged, so an explicit
        // "provider:model" target can name models absent from the configuration.
        model = std::string(model_part);
      }
      return RouteTarget{&provider, provider.id, std::move(model)};
    }
    // An unknown provider ends the lookup; the text is not tried again as a bare model name.
    return std::nullopt;
  }
  // A bare name goes to the first provider, in configured order, that serves it or its alias.
  for (const auto& provider : providers) {
    if (auto served = resolve_provider_model(provider, identifier)) {
      return RouteTarget{&provider, provider.id, std::move(*served)};
    }
  }
  return std::nullopt;
}

const config::EndpointRoutingConfig* routing_config_for_endpoint(const config::GatewayConfig& config,
                                                                 const EndpointRef& endpoint, ApiProtocol protocol) {
  return routing_section(config, endpoint, protocol);
}

util::Result<RouteTarget> resolve_route(const config::GatewayConfig& config, const EndpointRef& endpoint,
                                        ApiProtocol client_protocol, const util::Json& body,
                                        const std::optional<std::string>& model, bool thinking) {
  const auto& providers = config.providers;
  if (providers.empty()) return util::Error(std::string(kNoProviders));
  const config::EndpointRoutingConfig* section = routing_section(config, endpoint, client_protocol);
  if (section == nullptr) return util::Error(std::string(kNoRoutingConfig));

  // Rules 1-3: the mapped route of the model, else of its alias; a mapped value that does not
  // resolve moves on to the model itself, never to the alias route.
  std::optional<std::string> mapped = find_mapped_identifier(model, *section);
  // The alias is consulted only when the sent name has no route, so a route for the sent name,
  // even a "*" pattern, wins over an exact route for the alias.
  if (!mapped && model) {
    if (auto alias = apply_model_alias(*model)) mapped = find_mapped_identifier(alias, *section);
  }
  if (mapped) {
    // The client's original name is passed even when the alias found the route, so a "provider:*"
    // target keeps the name as sent.
    if (auto target = resolve_by_identifier(*mapped, providers, model)) return std::move(*target);
  }
  // Rule 4: the requested model as an identifier, exactly as sent.
  if (model) {
    if (auto target = resolve_by_identifier(*model, providers, model)) return std::move(*target);
  }
  // Rules 5-7: the section's defaults.
  const auto& defaults = section->defaults;
  if (thinking) {
    if (auto target = resolve_default(defaults.reasoning, providers, model)) return std::move(*target);
  }
  // The body is walked only when a background default exists. The estimate must exceed the
  // threshold; an equal value goes on to the completion default.
  if (defaults.background && estimate_token_budget(body) > defaults.long_context_threshold) {
    if (auto target = resolve_default(defaults.background, providers, model)) return std::move(*target);
  }
  if (auto target = resolve_default(defaults.completion, providers, model)) return std::move(*target);

  // Rules 8-9: the fallback.
  if (!config.enable_routing_fallback.value_or(false)) return util::Error(std::string(kNoMatch));
  // The first provider with a default or a listed model takes the request, and the requested model
  // name is dropped. Providers with neither are passed over.
  for (const auto& provider : providers) {
    if (provider.default_model) return RouteTarget{&provider, provider.id, *provider.default_model};
    if (!provider.models.empty()) return RouteTarget{&provider, provider.id, provider.models.front().id};
  }
  return util::Error(std::string(kNoModels));
}

}  // namespace routing
