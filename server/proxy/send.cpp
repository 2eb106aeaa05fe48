// Forwarding one request to its provider.
#include "server/proxy/send.h"

#include <fmt/format.h>

#include "core/provider/provider.h"
#include "core/util/text.h"

namespace road {

namespace {

boost::asio::awaitable<util::Result<http::ClientResponse>> refused(util::Error error) { co_return error; }

// Holds its own handle on the client, so the caller need not keep one while this runs.
boost::asio::awaitable<util::Result<http::ClientResponse>> send_with(http::Client client,
                                                                     http::ClientRequest request) {
  auto sending = client.send(std::move(request));
  co_return co_await std::move(sending);
}

// The text before "://", none when the URL has no scheme.
std::optional<std::string_view> url_scheme(std::string_view url) {
  const size_t end = url.find("://");
  if (end == std::string_view::npos) return std::nullopt;
  return url.substr(0, end);
}

// True when the URL's scheme is http or https (any letter case), the only ones ever sent to.
bool has_http_scheme(std::string_view url) {
  auto scheme = url_scheme(url);
  return scheme && (util::ascii_iequals(*scheme, "http") || util::ascii_iequals(*scheme, "https"));
}

}  // namespace

boost::asio::awaitable<util::Result<http::ClientResponse>> send_upstream_request(provider::UpstreamRequest built,
                                                                                 const http::Client& client) {
  // Not a coroutine: the checks run now, so the caller's arguments need not outlive this call.
  // Checked here, before the client sees the URL: a provider must never make the gateway read
  // files or speak other protocols, whatever the client library supports.
  if (!has_http_scheme(built.url)) {
    auto scheme = url_scheme(built.url);
    if (!scheme) return refused(util::Error("provider URL has no http or https scheme"));
    return refused(util::make_error("unsupported provider URL scheme \"{}\": only http and https are allowed",
                                    util::utf8_lossy(*scheme)));
  }
  http::ClientRequest request;
  request.method = http::Method::post;
  request.url = std::move(built.url);
  request.headers = std::move(built.headers);
  request.body = std::move(built.body);
  return send_with(client, std::move(request));
}

}  // namespace road
