// Sending a routed request to its provider with the shared outbound client: the URL's scheme
// checked, then one POST that completes when the provider's response head has arrived.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/provider/provider.h"
#include "core/util/result.h"
#include "http/client.h"

namespace road {

// Sends a request built by provider::build_upstream_request (or its _with_text form). Fails
// with the client's error text when the request cannot be sent (a base URL without an http or
// https scheme fails before any connection); any status that arrives is a success here.
boost::asio::awaitable<util::Result<http::ClientResponse>> send_upstream_request(provider::UpstreamRequest built,
                                                                                 const http::Client& client);

}  // namespace road
