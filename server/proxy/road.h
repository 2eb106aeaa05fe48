// The road of one client model request once its key, body, client address and query are
// known: activity and the key's concurrency limit, validation, routing, the request-log row,
// the body in the provider's dialect, the upstream call with its compatibility retries, and
// the reply (whole, replayed from a stream, or streamed) with its accounting.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/api_keys/resolve.h"
#include "server/app_state.h"
#include "http/message.h"
#include "core/protocol/api_protocol.h"
#include "core/protocol/endpoint_ref.h"
#include "core/routing/routing.h"
#include "core/util/headers.h"
#include "core/util/json.h"

namespace proxy_pipeline {

using boost::asio::awaitable;

// Never fails: every refusal and upstream failure becomes a reply. A client that leaves
// before its reply stops the provider's call and frees what the request holds; the request
// is still accounted, as the client's (499). A streamed reply keeps running (and
// accounting) after this returns.
awaitable<http::Response> proxy_standard_request(AppState state, util::HeaderMap headers, util::Json body,
                                                 EndpointRef endpoint, ApiProtocol client_protocol,
                                                 std::optional<std::string> client_address,
                                                 api_keys::ResolvedApiKey key, std::optional<std::string> query);

// The body in the provider's dialect: converted across the Anthropic / OpenAI line (a copy
// otherwise), then, for providers of type "custom" reached across dialects with compatibility
// on, stripped of what such providers refuse.
util::Json build_request_body_for_target(const util::Json& body, ApiProtocol client, ApiProtocol upstream,
                                         std::string_view provider_type, bool compatibility_enabled);

// Whether a request the client did not ask to stream is still streamed from the provider:
// the model entry's setting when it has one, else the provider's, else no.
bool target_uses_non_stream_via_stream(const routing::RouteTarget& target, std::string_view model);

// The thinking flag routing uses: a non-empty object, a non-blank string or true.
bool thinking_requested(const util::Json& body);

// One hand-over as a stand-in receives it.
struct PipelineCall {
  AppState state;
  util::HeaderMap headers;
  util::Json body;
  EndpointRef endpoint;
  ApiProtocol client_protocol = ApiProtocol::Anthropic;
  std::optional<std::string> client_address;
  api_keys::ResolvedApiKey key;
  std::optional<std::string> query;
};

// For route tests: installs (or, with an empty function, removes) a stand-in that answers in
// place of the road, to show exactly what a route hands over.
void set_pipeline_stand_in(std::function<http::Response(const PipelineCall&)> stand_in);

}  // namespace proxy_pipeline
