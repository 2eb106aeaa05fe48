// Provider headers kept by relays, and replies converted into the client's dialect.
#include "core/proxy/reply_shape.h"

#include "core/convert/chat.h"
#include "core/convert/responses.h"
#include "core/util/text.h"

namespace proxy {

// Three stateless questions about headers are answered here, and one dispatcher picks a body
// converter from the pair of dialects. Relayed replies go through a deny list, so a provider
// header nobody listed still reaches the client. Converted replies go through the shorter allow
// list, where an unlisted header is dropped. The functions share no state and need no call order.
bool should_forward_upstream_response_header(std::string_view name) {
  return name != "connection" && name != "content-length" && name != "set-cookie" &&
         !util::ascii_iequals(name, "transfer-encoding") && !name.starts_with("access-control-");
}

bool keeps_upstream_content_type(const util::HeaderMap& headers) {
  const std::string* value = headers.first("content-type");
  if (value == nullptr) return false;
  std::string_view type(*value);
  // Parameters are cut before comparing, so "application/json; charset=utf-8" is judged as
  // "application/json".
  if (auto parameters = type.find(';'); parameters != std::string_view::npos) type = type.substr(0, parameters);
  type = util::trim(type);
  constexpr std::string_view kJsonSuffix = "+json";
  // The size test keeps the subtraction from wrapping on a short type and also refuses a bare
  // "+json", while "application/problem+json" passes.
  return util::ascii_iequals(type, "application/json") || util::ascii_iequals(type, "text/event-stream") ||
         (type.size() > kJsonSuffix.size() &&
          util::ascii_iequals(type.substr(type.size() - kJsonSuffix.size()), kJsonSuffix));
}

bool should_forward_upstream_observability_header(std::string_view name) {
  return name == "request-id" || name == "retry-after" || name == "x-request-id" || name == "openai-processing-ms" ||
         name.starts_with("anthropic-ratelimit-") || name.starts_with("x-ratelimit-");
}

util::Json convert_reply_for_client(const util::Json& value, ApiProtocol client, ApiProtocol upstream,
                                    std::string_view model, const std::vector<std::string>& custom_tools) {
  using P = ApiProtocol;
  // Each converter's name reads from provider dialect to client dialect, the reverse of the
  // argument order tested here.
  if (client == P::OpenAiChat && upstream == P::Anthropic) return convert::anthropic_response_to_openai_chat(value, model);
  if (client == P::OpenAiResponses && upstream == P::Anthropic) {
    // Of the four conversions, this one alone takes a clock and the custom tool names.
    return convert::anthropic_response_to_openai_response(value, model, convert::system_clock(), custom_tools);
  }
  if (client == P::Anthropic && upstream == P::OpenAiChat) return convert::openai_chat_response_to_anthropic(value, model);
  if (client == P::Anthropic && upstream == P::OpenAiResponses) {
    return convert::openai_responses_response_to_anthropic(value, model);
  }
  return value;
}

}  // namespace proxy
