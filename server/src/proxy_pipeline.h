// The proxy pipeline entry every client model route hands an accepted request to. This is a
// placeholder that answers 501 until the pipeline itself is built; tests install a stand-in
// to see exactly what the routes pass on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api_keys/resolve.h"
#include "app_state.h"
#include "http/message.h"
#include "protocol/api_protocol.h"
#include "protocol/endpoint_ref.h"
#include "util/headers.h"
#include "util/json.h"

namespace proxy_pipeline {

using boost::asio::awaitable;

awaitable<http::Response> proxy_standard_request(AppState state, util::HeaderMap headers, util::Json body,
                                                 EndpointRef endpoint, ApiProtocol client_protocol,
                                                 std::optional<std::string> client_address,
                                                 api_keys::ResolvedApiKey key, std::optional<std::string> query);

// One hand-over as the placeholder received it.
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

// Installs (or, with an empty function, removes) the stand-in the placeholder calls.
void set_pipeline_stand_in(std::function<http::Response(const PipelineCall&)> stand_in);

}  // namespace proxy_pipeline
