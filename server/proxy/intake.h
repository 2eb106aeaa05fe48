// The front door every client model route shares: the gateway key check (before the body is
// touched), the body read within the configured limit, the client address, and the byte
// counters that the status page reads. The built-in routes, the token count and model list,
// the custom endpoints and the relays all go through these helpers, so refusals have one shape
// and every counted byte is counted the same way.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/api_keys/resolve.h"
#include "core/protocol/api_protocol.h"
#include "server/app_state.h"
#include "http/extract.h"
#include "http/message.h"
#include "core/util/headers.h"
#include "core/util/json.h"

namespace road {

using boost::asio::awaitable;

// A parsed client body and the number of bytes it arrived in.
struct JsonRequestBody {
  util::Json value;
  std::uint64_t size = 0;
};

// The request's headers as a header list (names lower-cased, order and repeats kept).
util::HeaderMap copy_headers(const http::Request& request);

// The request's query: the text after the first "?", none without one.
std::optional<std::string> query_text(const http::Request& request);

// The gateway key the request runs under, or the 401/403 refusal. The headers are read at
// once (they need not outlive the call); the key lookup runs on the blocking pool, and a
// refusal leaves its own event in the event log.
awaitable<http::Extracted<api_keys::ResolvedApiKey>> authorize_request_with_context(const AppState& state,
                                                                                    const util::HeaderMap& headers,
                                                                                    std::string_view endpoint);

// The same check when only yes or no matters: none when the key was accepted.
awaitable<std::optional<http::Response>> authorize_request(const AppState& state, const util::HeaderMap& headers,
                                                           std::string_view endpoint);

// Reads the whole body within the configured limit (taken now) and parses it as JSON.
// Refusals: 413 over the limit, 400 when the read fails or the body is not JSON (too deep
// nesting included), 400 in the client's dialect when its tree would cost more than the body
// is worth (util::json_tree_budget). `request` must stay alive until the result is awaited.
awaitable<http::Extracted<JsonRequestBody>> read_json_request_with_size(const AppState& state,
                                                                        http::Request& request,
                                                                        ApiProtocol dialect);

// The client address (see intake::extract_client_ip) with the peer's IP, port left out.
std::optional<std::string> extract_client_ip(const util::HeaderMap& headers,
                                             const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// Adds `bytes` to one endpoint's entry (saturating); zero changes nothing. The caller adds to
// the matching total itself.
void increment_network_bytes(Guarded<CountMap>& map, std::string_view endpoint, std::uint64_t bytes);

// Counts an accepted body as ingress of the endpoint: total, then the endpoint's entry.
void count_ingress(const AppState& state, std::string_view endpoint, std::uint64_t bytes);

// Counts bytes sent to a client as egress of one endpoint. Made once per proxied request;
// cheap to copy, and keeps the counters alive on its own, so a relay may outlive its handler.
class NetworkByteRecorder {
 public:
  NetworkByteRecorder(const AppState& state, std::string endpoint);
  void record(std::uint64_t bytes) const;
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::shared_ptr<AppStateShared> state_;
  std::string endpoint_;
};

// A JSON reply of the client model API whose body is counted as egress of the endpoint.
http::Response json_response_with_network(const AppState& state, std::string_view endpoint, unsigned status,
                                          const util::Json& value);

}  // namespace road
