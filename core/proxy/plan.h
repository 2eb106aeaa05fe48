// The decisions the road takes for one model request, as pure functions: whether the request
// is refused before any provider is asked (validation, routing), and otherwise where it goes
// and what is sent (the target, the body in the provider's dialect as the exact text sent,
// whether the provider streams, the compatibility retries allowed, what the request log
// stores). The road in server/proxy runs the plan; everything here is testable without a
// socket.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/types.h"
#include "core/protocol/api_protocol.h"
#include "core/protocol/endpoint_ref.h"
#include "core/routing/routing.h"
#include "core/util/headers.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace proxy {

// The request shape under which a learned compatibility mode is kept.
struct CompatibilityShape {
  std::string provider_id;
  ApiProtocol protocol = ApiProtocol::OpenAiChat;
  std::string model;
  bool tools = false;
  bool reasoning = false;
};

// The mode learned earlier for a shape, standard when none was.
using LearnedModeLookup = std::function<OpenAiCompatibilityMode(const CompatibilityShape&)>;

// What the plan reads of one request.
struct PlanInput {
  const config::GatewayConfig& config;
  const EndpointRef& endpoint;
  ApiProtocol client_protocol = ApiProtocol::Anthropic;
  const util::Json& body;
  const util::HeaderMap& headers;
  bool profiler_active = false;
  // Asked only when compatibility retries are allowed towards an OpenAI-dialect provider.
  const LearnedModeLookup& learned_mode;
};

// The request is answered by the gateway itself: {"error":{"code"?,"message"}} with `status`.
struct PlanRefusal {
  unsigned status = 400;
  std::optional<std::string> code;
  std::string message;
};

// Where a request goes and what is sent.
struct RoadPlan {
  routing::RouteTarget target;
  ApiProtocol upstream_protocol = ApiProtocol::Anthropic;
  bool cross = false;            // the provider speaks another dialect than the client
  bool client_stream = false;    // the client asked for a stream
  bool upstream_stream = false;  // the provider is asked to stream (also for a whole reply)
  bool classifier = false;       // an auto-mode classifier call, whose reply loses its thinking
  bool hide_usage_chunk = false;  // a Chat client that did not ask for the usage chunk
  bool store_request = true;
  bool store_response = true;
  bool profiler_active = false;  // a profiler capture was on when the request was planned
  std::optional<std::string> requested_model;  // the model the body named
  std::optional<std::string> log_session;      // the session the request log and profiler use
  std::optional<std::string> profiler_session;  // set only while a capture is on
  // The client's body as stored text (only when request bodies are stored).
  std::optional<std::string> client_request;
  // Across dialects the client's text is not needed to send the request, so it is made after
  // the request has gone out (settle_request_capture): client_request stays empty and
  // upstream_request holds the sent text until the two are compared.
  bool client_text_pending = false;
  // The first payload, exactly as sent.
  std::string payload;
  // The value the payload was written from, when nothing else in the plan keeps it: left for
  // the road to free once the request has gone out (a large body's tree takes a while).
  util::Json payload_tree;
  // The payload as the request capture keeps it: only when it differs from the client's text.
  std::optional<std::string> upstream_request;

  // Compatibility retries: allowed for a custom-compatible provider across dialects. The
  // converted body and the one first sent are kept for the simpler bodies a refusal leads to.
  bool retry_allowed = false;
  CompatibilityShape shape;
  OpenAiCompatibilityMode starting_mode = OpenAiCompatibilityMode::Standard;
  util::Json converted;
  util::Json sent_body;
};

using PlanOutcome = util::Result<RoadPlan, PlanRefusal>;

// Validation (Anthropic clients, when the endpoint's routing asks for it), routing, then the
// plan. Never touches the network or storage.
PlanOutcome plan_request(const PlanInput& input);

// The simpler bodies to try, mildest first, each with the mode it stands for, after the
// provider refused the first one; none when the plan allows no retries or the provider speaks
// the Anthropic dialect.
std::vector<std::pair<OpenAiCompatibilityMode, util::Json>> retry_candidates(const RoadPlan& plan);

// The payload exactly as it is sent, as compact JSON text: the model and stream members set.
// A streamed request to a Chat provider always asks for the usage chunk: without it the
// stream reports no tokens.
std::string payload_text(util::Json body, std::string_view model, bool stream, ApiProtocol protocol);

// The sent payload as the request capture keeps it: only when it differs from what the client
// sent. Compared as compact texts (both are written the same way, keys in order); when the
// client's text is missing, as values.
std::optional<std::string> upstream_request_text(const std::string& sent, const std::string* client_text,
                                                 const util::Json& received);

// What a request capture whose client text was left pending keeps: the client's body as
// stored text, and the sent text only when it differs from it (as upstream_request_text).
struct SettledCapture {
  std::optional<std::string> client_text;
  std::optional<std::string> upstream_text;
};
SettledCapture settle_request_capture(const util::Json& received, std::optional<std::string> sent);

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

}  // namespace proxy
