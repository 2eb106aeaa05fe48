// The road's decisions for one model request: refusal or plan, and the body texts it sends.
#include "core/proxy/plan.h"

#include <utility>

#include "core/convert/chat.h"
#include "core/convert/responses.h"
#include "core/provider/provider.h"
#include "core/proxy/client_identity.h"
#include "core/proxy/compatibility.h"
#include "core/proxy/validation.h"
#include "core/util/text.h"

namespace proxy {

namespace {

std::optional<std::string> text_of(const util::Json& value) {
  std::string text = util::dump_json(value);
  if (text.empty()) return std::nullopt;  // the value could not be serialised
  return text;
}

// Whether upstream_request_text keeps nothing of `sent`.
bool sent_as_received(const std::string& sent, const std::string* client_text, const util::Json& received) {
  if (sent.empty()) return true;  // the payload could not be serialised
  return client_text != nullptr ? sent == *client_text : util::parse_json(sent).value_or(util::Json()) == received;
}

std::optional<std::string> requested_model_of(const util::Json& body) {
  if (!body.is_object()) return std::nullopt;
  if (auto model = util::get_string(body, "model")) return std::string(*model);
  return std::nullopt;
}

bool flag_set(const util::Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// Whether a Chat client asked for the usage chunk itself.
bool asks_for_usage(const util::Json& body) {
  const util::Json* options = body.is_object() ? util::member(body, "stream_options") : nullptr;
  return flag_set(options != nullptr ? util::member(*options, "include_usage") : nullptr);
}

// Whether payload_text would send `body` unchanged: the model already named, the stream flag
// already as asked (or absent on a whole reply), a stream to a Chat provider already asking
// for the usage chunk.
bool payload_unchanged(const util::Json& body, std::string_view model, bool stream, ApiProtocol protocol) {
  if (!body.is_object()) return true;
  auto current = util::get_string(body, "model");
  if (!current || *current != model) return false;
  const util::Json* flag = util::member(body, "stream");
  if (stream) {
    if (!flag_set(flag)) return false;
    if (protocol == ApiProtocol::OpenAiChat && !asks_for_usage(body)) return false;
  } else if (flag != nullptr && !(flag->is_boolean() && !flag->get<bool>())) {
    return false;
  }
  return true;
}

std::optional<PlanRefusal> validation_refusal(const PlanInput& input) {
  if (input.client_protocol != ApiProtocol::Anthropic) return std::nullopt;
  const auto* routing = routing::routing_config_for_endpoint(input.config, input.endpoint, ApiProtocol::Anthropic);
  if (routing == nullptr || !routing->validation) return std::nullopt;
  auto refused = validate_anthropic_request_body(input.body, *routing->validation);
  if (!refused) return std::nullopt;
  return PlanRefusal{430, std::string("invalid_claude_code_request"), std::move(*refused)};
}

// The payload (see payload_text) as a value.
util::Json payload_value(util::Json body, std::string_view model, bool stream, ApiProtocol protocol) {
  util::Json payload = provider::prepare_proxy_payload(std::move(body), model, stream);
  if (stream && protocol == ApiProtocol::OpenAiChat && payload.is_object()) {
    util::Json& options = payload["stream_options"];
    if (!options.is_object()) options = util::Json::object();
    options["include_usage"] = true;
  }
  return payload;
}

// The body sent first and its text; with retries allowed the converted body and the first one
// sent stay in the plan.
void plan_payload(const PlanInput& input, RoadPlan& plan, bool compatibility) {
  const util::Json& body = input.body;
  const std::string& model = plan.target.model;
  const ApiProtocol upstream = plan.upstream_protocol;
  // A body sent in its own dialect is the client's body itself (the target's body building
  // leaves it unchanged), read in place rather than copied.
  util::Json converted;
  if (plan.cross) {
    converted = build_request_body_for_target(body, input.client_protocol, upstream,
                                              plan.target.provider->type.value_or("openai"), compatibility);
  }
  const util::Json& outgoing = plan.cross ? converted : body;
  plan.shape = CompatibilityShape{plan.target.provider_id, upstream, model,
                                  openai_request_carries_tools(outgoing, upstream),
                                  openai_request_uses_reasoning_tokens(outgoing, upstream)};
  plan.retry_allowed = compatibility && plan.cross;
  if (plan.retry_allowed && upstream != ApiProtocol::Anthropic) {
    plan.starting_mode = input.learned_mode(plan.shape);
    if (plan.starting_mode == OpenAiCompatibilityMode::Compatibility && plan.shape.tools) {
      plan.starting_mode = OpenAiCompatibilityMode::ToolHistoryCompatibility;
    }
  }
  // Prepared and serialised once: the same text is sent and, when it differs from the
  // client's, stored. The standard mode changes nothing, so without retries the converted body
  // is sent as it is; a client body that preparing would leave as it is is sent as the text
  // already made of it.
  const bool stream = plan.upstream_stream;
  if (plan.retry_allowed) {
    plan.sent_body = apply_openai_compatibility_mode(converted, upstream, plan.starting_mode);
    plan.payload = payload_text(plan.sent_body, model, stream, upstream);
    plan.converted = std::move(converted);
  } else if (plan.cross) {
    plan.payload_tree = payload_value(std::move(converted), model, stream, upstream);
    plan.payload = util::dump_json(plan.payload_tree);
  } else if (plan.client_request && payload_unchanged(body, model, stream, upstream)) {
    plan.payload = *plan.client_request;
  } else {
    plan.payload_tree = payload_value(body, model, stream, upstream);
    plan.payload = util::dump_json(plan.payload_tree);
  }
  if (plan.store_request) {
    if (plan.client_text_pending) {
      if (!plan.payload.empty()) plan.upstream_request = plan.payload;
    } else {
      plan.upstream_request =
          upstream_request_text(plan.payload, plan.client_request ? &*plan.client_request : nullptr, body);
    }
  }
}

}  // namespace

PlanOutcome plan_request(const PlanInput& input) {
  if (auto refusal = validation_refusal(input)) return std::move(*refusal);
  const config::GatewayConfig& config = input.config;
  const util::Json& body = input.body;

  RoadPlan plan;
  plan.requested_model = requested_model_of(body);
  auto routed = routing::resolve_route(config, input.endpoint, input.client_protocol, body, plan.requested_model,
                                       thinking_requested(body));
  if (!routed) return PlanRefusal{400, std::nullopt, routed.error().message};
  plan.target = std::move(*routed);

  plan.store_request = config.store_request_payloads.value_or(config.store_payloads.value_or(true));
  plan.store_response = config.store_response_payloads.value_or(config.store_payloads.value_or(true));
  plan.profiler_active = input.profiler_active;
  plan.client_stream = body.is_object() && flag_set(util::member(body, "stream"));
  plan.log_session = extract_body_session_id(body);
  if (!plan.log_session) plan.log_session = extract_header_session_id(input.headers);
  if (plan.log_session && input.profiler_active) plan.profiler_session = profiler_session_id_for(*plan.log_session);

  plan.upstream_protocol = provider::upstream_protocol_for(*plan.target.provider, input.client_protocol);
  plan.cross = input.client_protocol != plan.upstream_protocol;
  if (plan.store_request) {
    if (plan.cross) {
      plan.client_text_pending = true;
    } else {
      plan.client_request = text_of(body);
    }
  }
  plan.classifier = is_claude_code_auto_mode_classifier_request(input.client_protocol, body);
  plan.upstream_stream = plan.client_stream || target_uses_non_stream_via_stream(plan.target, plan.target.model);
  plan.hide_usage_chunk = plan.client_stream && input.client_protocol == ApiProtocol::OpenAiChat &&
                          plan.upstream_protocol == ApiProtocol::OpenAiChat && !asks_for_usage(body);
  const auto* routing_section = routing::routing_config_for_endpoint(config, input.endpoint, input.client_protocol);
  const bool compatibility =
      routing_section != nullptr && routing_section->compatibility && routing_section->compatibility->enabled;
  plan_payload(input, plan, compatibility);
  return plan;
}

std::vector<std::pair<OpenAiCompatibilityMode, util::Json>> retry_candidates(const RoadPlan& plan) {
  if (!plan.retry_allowed || plan.upstream_protocol == ApiProtocol::Anthropic) return {};
  return retry_bodies_for_openai_compatibility(plan.converted, plan.upstream_protocol, plan.starting_mode,
                                               plan.sent_body);
}

std::string payload_text(util::Json body, std::string_view model, bool stream, ApiProtocol protocol) {
  return util::dump_json(payload_value(std::move(body), model, stream, protocol));
}

std::optional<std::string> upstream_request_text(const std::string& sent, const std::string* client_text,
                                                 const util::Json& received) {
  if (sent_as_received(sent, client_text, received)) return std::nullopt;
  return sent;
}

SettledCapture settle_request_capture(const util::Json& received, std::optional<std::string> sent) {
  SettledCapture out;
  out.client_text = text_of(received);
  // The sent text is this capture's own: kept as it is, not copied (it can be the whole body).
  if (sent && !sent_as_received(*sent, out.client_text ? &*out.client_text : nullptr, received)) {
    out.upstream_text = std::move(sent);
  }
  return out;
}

bool thinking_requested(const util::Json& body) {
  const util::Json* thinking = body.is_object() ? util::member(body, "thinking") : nullptr;
  if (thinking == nullptr) return false;
  if (thinking->is_object()) return !thinking->empty();
  if (thinking->is_string()) return !util::trim(thinking->get_ref<const std::string&>()).empty();
  if (thinking->is_boolean()) return thinking->get<bool>();
  return false;
}

util::Json build_request_body_for_target(const util::Json& body, ApiProtocol client, ApiProtocol upstream,
                                         std::string_view provider_type, bool compatibility_enabled) {
  using P = ApiProtocol;
  util::Json out;
  if (client == P::Anthropic && upstream == P::OpenAiChat) {
    out = convert::anthropic_request_to_openai_chat(body);
  } else if (client == P::Anthropic && upstream == P::OpenAiResponses) {
    out = convert::anthropic_request_to_openai_response(body);
  } else if (client == P::OpenAiChat && upstream == P::Anthropic) {
    out = convert::openai_chat_request_to_anthropic(body);
  } else if (client == P::OpenAiResponses && upstream == P::Anthropic) {
    out = convert::openai_responses_request_to_anthropic(body);
  } else {
    out = body;
  }
  if (provider_type != "custom" || client == upstream || !compatibility_enabled) return out;
  if (out.is_object()) out.erase("metadata");
  if (upstream == P::OpenAiResponses) {
    downgrade_openai_responses_body_for_custom_provider(out);
  } else if (upstream == P::OpenAiChat) {
    downgrade_openai_chat_body_for_tool_history_compatibility(out);
    if (out.is_object()) out.erase("tools");
  }
  return out;
}

bool target_uses_non_stream_via_stream(const routing::RouteTarget& target, std::string_view model) {
  for (const auto& entry : target.provider->models) {
    if (entry.id != model) continue;
    if (entry.non_stream_via_stream) return *entry.non_stream_via_stream;
    break;
  }
  return target.provider->non_stream_via_stream.value_or(false);
}

}  // namespace proxy
