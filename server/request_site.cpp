/*
 * Decides from a request's headers whether its Host names this gateway and whether a browser page
 * of another site sent it. Authorities are first split into a lower-case host and a port, which
 * lets Origin and Host be compared as pairs. The two cross-site checks read Sec-Fetch-Site first
 * and fall back on that comparison; they differ in which header values settle the matter. A
 * request with neither header counts as not cross-site.
 */
#include "server/request_site.h"

#include <boost/asio/ip/address.hpp>

#include "server/app_state.h"
#include "core/util/text.h"

namespace request_site {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "[::1]" -> "::1"; anything else unchanged.
std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Only a bracketed host is tried as IPv6; anything else must parse as IPv4, so a bare "::1" is no
// literal here.
bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[') {
    boost::asio::ip::make_address_v6(unbracket(host), ec);
  } else {
    boost::asio::ip::make_address_v4(host, ec);
  }
  return !ec;
}

// The Origin of a browser request compared with the authority it was sent to: none when the
// request has no Origin; true when they differ or either cannot be read.
std::optional<bool> origin_differs(const http::Request& request) {
  auto origin = header_value(request, "origin");
  if (!origin) return std::nullopt;
  auto scheme_end = origin->find("://");
  // An Origin without a scheme counts as different, so an opaque origin never passes as the same
  // site.
  if (scheme_end == std::string::npos) return true;  // "null" and anything else unreadable
  std::string scheme = util::ascii_lower(std::string_view(*origin).substr(0, scheme_end));
  std::string_view origin_authority = std::string_view(*origin).substr(scheme_end + 3);
  if (origin_authority.find('/') != std::string_view::npos) return true;
  auto from = split_authority(origin_authority, scheme == "https" ? "443" : "80");
  auto authority = header_value(request, "host");
  if (!from || !authority) return true;
  auto to = split_authority(*authority, request.secure() ? "443" : "80");
  return !to || *from != *to;
}

}  // namespace

// The host keeps its IPv6 brackets and the port stays text, unchecked as a number. An empty host
// or port gives none, so "example.com:" is refused and does not fall back on the default.
std::optional<std::pair<std::string, std::string>> split_authority(std::string_view authority,
                                                                   std::string_view default_port) {
  std::string_view host = authority;
  std::string_view port = default_port;
  if (starts_with(authority, "[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      // After the closing bracket only a port may follow: "[::1]:8080" splits, "[::1]x" does not.
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return std::nullopt;
  return std::pair{util::ascii_lower(host), std::string(port)};
}

bool host_allowed(std::string_view host_header, const config::GatewayConfig& config) {
  // The port plays no part in this check; "0" only fills the place so that a Host without one
  // still splits.
  auto parts = split_authority(host_header, "0");
  if (!parts) return false;
  std::string_view host = parts->first;
  if (is_ip_literal(host)) return true;
  // A name given with its root dot names the same host.
  if (ends_with(host, ".")) host.remove_suffix(1);
  // ".localhost" is 10 characters long, so the size test demands something before the dot:
  // "app.localhost" passes, ".localhost" alone does not.
  if (host == "localhost" || (ends_with(host, ".localhost") && host.size() > 10)) return true;
  auto listener_host = [&](const std::optional<std::string>& configured) {
    // Brackets are dropped on both sides, so a listener host matches whether or not it was
    // configured with them; the request's host is already lower-case.
    return configured && !configured->empty() && util::ascii_lower(unbracket(*configured)) == unbracket(host);
  };
  return (config.http && listener_host(config.http->host)) || (config.https && listener_host(config.https->host));
}

// When Sec-Fetch-Site is present it decides alone and Origin is not read. "same-site" counts as
// cross-site here, since only "same-origin" and "none" pass.
bool is_cross_site(const http::Request& request) {
  if (auto site = header_value(request, "sec-fetch-site")) return *site != "same-origin" && *site != "none";
  return origin_differs(request).value_or(false);
}

// Here the header can only convict: any value but "cross-site" still leads to the Origin
// comparison, so a "same-site" call is refused when its Origin differs from Host.
bool is_cross_site_model_call(const http::Request& request) {
  if (auto site = header_value(request, "sec-fetch-site"); site && util::ascii_lower(*site) == "cross-site") {
    return true;
  }
  return origin_differs(request).value_or(false);
}

}  // namespace request_site
