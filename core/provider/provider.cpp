// Upstream request construction: dialect preference, URL building, headers and payload.
#include "core/provider/provider.h"

#include <array>

#include "core/util/text.h"

namespace provider {

namespace {

// Entries must be lower case, because the lookup compares them byte for byte and its callers lower
// the header name first. Among them are headers that belong to the client's own connection or body
// framing: its content-length, for example, would not match a payload serialised again here.
constexpr std::array<std::string_view, 15> kTransportHeaders = {
    "te",
    "host",
    "cookie",
    "upgrade",
    "trailer",
    "connection",
    "keep-alive",
    "content-length",
    "accept-encoding",
    "content-encoding",
    "proxy-connection",
    "transfer-encoding",
    "proxy-authenticate",
    "proxy-authorization",
    "upgrade-insecure-requests",
};

bool is_transport_header(std::string_view lower_name) {
  for (auto name : kTransportHeaders) {
    if (name == lower_name) return true;
  }
  return false;
}

// Returns a view into the caller's text, so that text must outlive the result. A text made only of
// slashes comes back empty.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

// Either sign is enough: the configured type, or an extra header of that name in any letter case,
// whatever its value.
bool provider_prefers_anthropic_protocol(const config::ProviderConfig& provider) {
  if (provider.type && *provider.type == "anthropic") return true;
  for (const auto& [name, value] : provider.extra_headers) {
    if (util::ascii_iequals(name, "anthropic-version")) return true;
  }
  return false;
}

bool provider_prefers_openai_responses_protocol(const config::ProviderConfig& provider) {
  if (provider.type && *provider.type == "openai-responses") return true;
  return trim_trailing_slashes(provider.base_url).ends_with("/responses");
}

ApiProtocol upstream_protocol_for(const config::ProviderConfig& provider, ApiProtocol client_protocol) {
  // This test comes first, so it also overrides the dialect of an OpenAI client.
  if (provider_prefers_anthropic_protocol(provider)) return ApiProtocol::Anthropic;
  if (client_protocol == ApiProtocol::Anthropic) {
    return provider_prefers_openai_responses_protocol(provider) ? ApiProtocol::OpenAiResponses
                                                                : ApiProtocol::OpenAiChat;
  }
  // An OpenAI client keeps its dialect here; the provider's Responses preference is not consulted.
  return client_protocol;
}

bool ends_with_version_segment(std::string_view url) {
  size_t slash = url.rfind('/');
  // Without any slash the whole text is the segment, so a bare "v1" passes.
  std::string_view segment = slash == std::string_view::npos ? url : url.substr(slash + 1);
  // The size test rules out a lone "v" and protects the read of segment[0] when the URL ends in a
  // slash.
  if (segment.size() < 2 || segment[0] != 'v') return false;
  for (char c : segment.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string normalize_url(std::string_view base, std::string_view path) {
  base = trim_trailing_slashes(base);
  // A base configured as the full endpoint is kept, so the path is not added twice.
  if (base.ends_with(path)) return std::string(base);
  if (path.starts_with("v1/")) {
    std::string_view short_path = path.substr(3);
    if (base.ends_with(short_path)) return std::string(base);
    if (ends_with_version_segment(base)) path = short_path;
  }
  std::string out;
  out.reserve(base.size() + 1 + path.size());
  out.append(base).append("/").append(path);
  return out;
}

std::string resolve_endpoint(std::string_view base_url, ApiProtocol target) {
  std::string_view base = trim_trailing_slashes(base_url);
  switch (target) {
    case ApiProtocol::OpenAiChat: return normalize_url(base, "v1/chat/completions");
    case ApiProtocol::OpenAiResponses: return normalize_url(base, "v1/responses");
    case ApiProtocol::Anthropic: break;
  }
  // A base that already ends in the messages route is complete.
  if (base.ends_with("/messages")) return std::string(base);
  if (ends_with_version_segment(base) || base.ends_with("/anthropic/v1")) return std::string(base) + "/messages";
  if (base.ends_with("/anthropic")) return std::string(base) + "/v1/messages";
  return normalize_url(base, "v1/messages");
}

std::string apply_query_string(std::string url, const std::optional<std::string>& query) {
  if (!query) return url;
  std::string_view text = util::trim(*query);
  while (!text.empty() && text.front() == '?') text.remove_prefix(1);
  // A query that is blank or only question marks must not leave a dangling separator on the URL.
  if (text.empty()) return url;
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  url.append(text);
  return url;
}

void set_header(util::HeaderMap& headers, std::string_view name, std::string_view value) {
  // A skipped pair also leaves an earlier value of that name in place.
  if (!util::is_header_token(name) || !util::is_sendable_header_value(value)) return;
  headers.set(name, std::string(value));
}

void copy_if_present(const util::HeaderMap& source, util::HeaderMap& destination, std::string_view name) {
  if (const std::string* value = source.first(name)) set_header(destination, name, *value);
}

// The order of the steps is the precedence, since each set_header replaces what an earlier step
// stored under the same name.
util::HeaderMap build_headers(const config::ProviderConfig& provider, ApiProtocol target,
                              const util::HeaderMap& client_headers, const util::HeaderMap& extra_headers,
                              bool upstream_stream) {
  util::HeaderMap headers;
  // The client's headers, the configured ones and the few set here (type, accept, version, key).
  headers.reserve(client_headers.size() + provider.extra_headers.size() + extra_headers.size() + 4);
  // Only a default: a content type from any of the three header sources below replaces it.
  set_header(headers, "content-type", "application/json");
  for (const auto& [name, value] : provider.extra_headers) set_header(headers, name, value);
  for (const auto& [name, value] : extra_headers) {
    if (!is_transport_header(util::ascii_lower(name))) set_header(headers, name, value);
  }
  for (const auto& [name, value] : client_headers) {
    std::string lower = util::ascii_lower(name);
    if (is_transport_header(lower) || lower == "authorization" || lower == "x-api-key") continue;
    set_header(headers, lower, value);
  }
  if (target == ApiProtocol::Anthropic) {
    // If the client sent a name several times, the loop above ends with the last valid value,
    // while this copy puts the first one back if it is valid.
    copy_if_present(client_headers, headers, "anthropic-beta");
    copy_if_present(client_headers, headers, "anthropic-dangerous-direct-browser-access");
    copy_if_present(client_headers, headers, "anthropic-version");
    // Runs after the provider's and client's headers, so the default fills in only when none of
    // them gave a version.
    if (!headers.contains("anthropic-version")) set_header(headers, "anthropic-version", "2023-06-01");
  } else {
    // Replaces the client's accept value, since the upstream reply is to be an event stream;
    // without streaming the client's value stays.
    if (upstream_stream) set_header(headers, "accept", "text/event-stream");
    copy_if_present(client_headers, headers, "openai-beta");
  }
  // Credentials go last so that the configured key wins over a header of the same name from the
  // extras. Without a key nothing is added.
  if (provider.api_key) {
    const std::string& key = *provider.api_key;
    const std::string_view mode = provider.auth_mode ? std::string_view(*provider.auth_mode) : std::string_view();
    // With "apiKey" and an OpenAI dialect this test fails, and the key goes out as a bearer token,
    // as it does for an absent or unknown mode.
    if (mode == "apiKey" && target == ApiProtocol::Anthropic) {
      set_header(headers, "x-api-key", key);
    } else if (mode == "xAuthToken") {
      set_header(headers, "x-auth-token", key);
    } else {
      set_header(headers, "authorization", "Bearer " + key);
    }
  }
  return headers;
}

util::Json prepare_proxy_payload(util::Json payload, std::string_view model, bool upstream_stream) {
  if (!payload.is_object()) return payload;
  auto current = util::get_string(payload, "model");
  // Written only when the model is missing, not a string or different.
  if (!current || *current != model) payload["model"] = std::string(model);
  if (upstream_stream) {
    payload["stream"] = true;
  } else if (payload.contains("stream")) {
    // A payload without "stream" stays without it; only an existing member, such as true from the
    // client, is turned to false.
    payload["stream"] = false;
  }
  return payload;
}

UpstreamRequest build_upstream_request(const config::ProviderConfig& provider, ApiProtocol target,
                                       const util::HeaderMap& client_headers, const util::HeaderMap& extra_headers,
                                       util::Json body, std::string_view model,
                                       const std::optional<std::string>& query, bool upstream_stream) {
  util::Json payload = prepare_proxy_payload(std::move(body), model, upstream_stream);
  return build_upstream_request_with_text(provider, target, client_headers, extra_headers, util::dump_json(payload),
                                          query, upstream_stream);
}

// The text is sent as given, so `upstream_stream` must agree with the "stream" member already in
// it: here the flag affects only the headers.
UpstreamRequest build_upstream_request_with_text(const config::ProviderConfig& provider, ApiProtocol target,
                                                 const util::HeaderMap& client_headers,
                                                 const util::HeaderMap& extra_headers, std::string payload_text,
                                                 const std::optional<std::string>& query, bool upstream_stream) {
  UpstreamRequest request;
  request.headers = build_headers(provider, target, client_headers, extra_headers, upstream_stream);
  // The endpoint is resolved before the query is added, because its suffix checks need the path at
  // the end of the URL.
  request.url = apply_query_string(resolve_endpoint(provider.base_url, target), query);
  request.body = std::move(payload_text);
  return request;
}

}  // namespace provider
