// Sending a routed request to its provider with the shared outbound client: the payload's
// model and stream members, the provider URL with the client's query, the upstream headers,
// then one POST that completes when the provider's response head has arrived.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/config/types.h"
#include "http/client.h"
#include "core/protocol/api_protocol.h"
#include "core/provider/provider.h"
#include "core/util/headers.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace upstream {

// True when the URL's scheme is http or https (any letter case), the only ones ever sent to.
bool has_http_scheme(std::string_view url);

// Builds and sends the request. Fails with the client's error text when the request cannot
// be sent (a base URL without an http or https scheme fails before any connection); any
// status that arrives is a success here.
boost::asio::awaitable<util::Result<http::ClientResponse>> forward_request(
    const util::HeaderMap& client_headers, const util::HeaderMap& extra_headers, util::Json body,
    std::string_view model, const std::optional<std::string>& query, bool upstream_stream, ApiProtocol target,
    const http::Client& client, const config::ProviderConfig& provider);

// The send step alone, for a request already built by provider::build_upstream_request: the
// same scheme check and the same POST as forward_request.
boost::asio::awaitable<util::Result<http::ClientResponse>> send_upstream_request(provider::UpstreamRequest built,
                                                                                 const http::Client& client);

}  // namespace upstream
