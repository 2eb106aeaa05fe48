// Where a request says it is going and where a browser says it comes from. A page of any
// site can make the user's browser send requests to the gateway: by a form or a fetch (then
// the browser names the page's origin), or by rebinding its own domain name to 127.0.0.1
// (then the request names that domain as its Host). These checks tell such requests apart
// from the gateway's own pages and from every client that is not a browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/types.h"
#include "http/message.h"

namespace request_site {

// Host (lower-cased, IPv6 brackets kept) and port of "host[:port]"; `default_port` when none.
std::optional<std::pair<std::string, std::string>> split_authority(std::string_view authority,
                                                                   std::string_view default_port);

// Whether a request whose Host (the HTTP/2 authority) reads `host` may be served: an IP
// literal, "localhost" or a name under ".localhost", or the host of a configured listener.
// Any other name may be one a page has pointed at this machine.
bool host_allowed(std::string_view host, const config::GatewayConfig& config);

// The admin API's rule: a browser request sent from another page than the gateway's own. A
// Sec-Fetch-Site other than "same-origin" or "none" says so; without it, an Origin whose
// scheme, host and port differ from the request's authority. No header of either kind: not a
// browser, never cross-site.
bool is_cross_site(const http::Request& request);

// The model routes' rule: `Sec-Fetch-Site: cross-site`, or an Origin whose host and port differ
// from the request's authority. Clients that send neither (command-line tools, SDKs) pass.
bool is_cross_site_model_call(const http::Request& request);

}  // namespace request_site
