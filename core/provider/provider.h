// Building the request a provider receives: which dialect it prefers, its URL for a dialect,
// the client's query string, the outgoing headers and the payload's `model` and `stream`.
// Sending lives with the HTTP client in the server; everything here is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config/types.h"
#include "core/protocol/api_protocol.h"
#include "core/util/headers.h"
#include "core/util/json.h"

namespace provider {

bool provider_prefers_anthropic_protocol(const config::ProviderConfig& provider);
bool provider_prefers_openai_responses_protocol(const config::ProviderConfig& provider);

// The dialect sent upstream: Anthropic when the provider prefers it; for an Anthropic client
// Responses or Chat by the provider's preference; otherwise the client's own dialect.
ApiProtocol upstream_protocol_for(const config::ProviderConfig& provider, ApiProtocol client_protocol);

// True when the last path segment is "v" followed by one or more ASCII digits.
bool ends_with_version_segment(std::string_view url);
// Joins a base URL and a path, unless the base already ends with it (or its version-less form).
std::string normalize_url(std::string_view base, std::string_view path);
// The provider URL for one dialect.
std::string resolve_endpoint(std::string_view base_url, ApiProtocol target);
// Appends the client's query string (trimmed, leading '?' removed) with '?' or '&'.
std::string apply_query_string(std::string url, const std::optional<std::string>& query);

// Inserts a valid pair, replacing earlier values of the name; an invalid pair is skipped.
void set_header(util::HeaderMap& headers, std::string_view name, std::string_view value);
// Copies the first value of `name` from `source`, replacing, when it is there.
void copy_if_present(const util::HeaderMap& source, util::HeaderMap& destination, std::string_view name);

// The upstream headers: content type, provider extras, the extra map, the client's headers
// (never transport headers or its credentials), the dialect's headers, then credentials.
util::HeaderMap build_headers(const config::ProviderConfig& provider, ApiProtocol target,
                              const util::HeaderMap& client_headers, const util::HeaderMap& extra_headers,
                              bool upstream_stream);

// Sets `model` and `stream` on an object payload; any other value is returned unchanged.
util::Json prepare_proxy_payload(util::Json payload, std::string_view model, bool upstream_stream);

// The finished upstream request, ready for the HTTP client.
struct UpstreamRequest {
  std::string url;
  util::HeaderMap headers;
  std::string body;
};

// Steps 1-3 of forwarding: payload, headers and URL, with the payload serialised.
UpstreamRequest build_upstream_request(const config::ProviderConfig& provider, ApiProtocol target,
                                       const util::HeaderMap& client_headers, const util::HeaderMap& extra_headers,
                                       util::Json body, std::string_view model,
                                       const std::optional<std::string>& query, bool upstream_stream);

// The same with the payload already prepared and serialised (prepare_proxy_payload, then
// util::dump_json), for a caller that needs that text for something else too.
UpstreamRequest build_upstream_request_with_text(const config::ProviderConfig& provider, ApiProtocol target,
                                                 const util::HeaderMap& client_headers,
                                                 const util::HeaderMap& extra_headers, std::string payload_text,
                                                 const std::optional<std::string>& query, bool upstream_stream);

}  // namespace provider
