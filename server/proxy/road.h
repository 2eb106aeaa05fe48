// The road one client model request travels, from its route to its request-log row. Every
// file of it lives in server/proxy and in namespace `road`; the decisions along it are pure
// functions in core/proxy. The stages, in the order a request meets them, with what each
// hands on to the next:
//
//   1. entry.{h,cpp}         the route: a cross-site refusal, then the intake steps;
//                            hands a RoadRequest to run_road.
//   2. intake.{h,cpp}        the gateway key (ResolvedApiKey), the body within its limit
//                            (JsonRequestBody), the client address, the ingress bytes.
//   3. activity.{h,cpp}      the in-flight counts and the key's concurrency limit: a
//                            RequestActivityGuard held until the reply is done.
//   4. road.{h,cpp}          guard -> plan (core/proxy/plan.h: a PlanRefusal or a RoadPlan)
//                            -> request-log row -> provider call -> compatibility retries ->
//                            reply.
//   5. send.{h,cpp}          the POST to the provider: an http::ClientResponse once its head
//                            arrived.
//   6. relay_whole.{h,cpp}   a whole reply (as it is, converted, or a stream collected into
//                            one): a WholeReply the road accounts itself.
//      relay_stream.{h,cpp}  a streamed reply (passed through or translated): an
//                            http::Response whose body carries the guard and its accounting.
//      relay_common.{h,cpp}  what both relays share: headers kept, JSON replies, the body
//                            bound.
//   7. accounting.{h,cpp}    a RequestOutcome turned into the row's completion, the day's
//                            metrics, the key's usage, the profiler turn and stored bodies.
//   8. compat_cache.{h,cpp}  the compatibility modes learned by retries, read by the next plan.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/api_keys/resolve.h"
#include "core/protocol/api_protocol.h"
#include "core/protocol/endpoint_ref.h"
#include "core/util/headers.h"
#include "core/util/json.h"
#include "http/message.h"
#include "server/app_state.h"

namespace road {

using boost::asio::awaitable;

// What the intake hands to the road: everything the request is, once its key is accepted and
// its body read.
struct RoadRequest {
  AppState state;
  util::HeaderMap headers;
  util::Json body;
  EndpointRef endpoint;
  ApiProtocol client_protocol = ApiProtocol::Anthropic;
  std::optional<std::string> client_address;
  api_keys::ResolvedApiKey key;
  std::optional<std::string> query;
};

// What a route test puts in AppState::road_stand_in to see what the road would be handed.
using RoadStandIn = std::function<http::Response(const RoadRequest&)>;

// Never fails: every refusal and upstream failure becomes a reply. A client that leaves
// before its reply stops the provider's call and frees what the request holds; the request
// is still accounted, as the client's (499). A streamed reply keeps running (and
// accounting) after this returns.
awaitable<http::Response> run_road(RoadRequest request);

}  // namespace road
