// Error bodies between the dialects. The error object is the body's `error` member when the body
// has one (whatever it holds), otherwise the body itself; a string error object is the message.
#include "core/convert/errors.h"

#include <string>

namespace convert {

namespace {

constexpr const char* kFallbackMessage = "upstream request failed";
constexpr const char* kFallbackType = "api_error";

const util::Json& error_object(const util::Json& body) {
  const util::Json* error = util::member(body, "error");
  return error ? *error : body;
}

}  // namespace

util::Json anthropic_error_to_openai(const util::Json& body) {
  const util::Json& error = error_object(body);

  std::string message = kFallbackMessage;
  if (auto m = util::get_string(error, "message")) {
    message = *m;
  } else if (auto top = util::get_string(body, "message")) {
    message = *top;
  } else if (auto s = util::as_string(error)) {
    message = *s;
  }

  util::Json out = util::Json::object();
  out["code"] = nullptr;
  if (const util::Json* code = util::member(error, "code")) out["code"] = *code;
  out["message"] = std::move(message);
  out["param"] = nullptr;
  out["type"] = std::string(util::get_string(error, "type").value_or(kFallbackType));
  return util::Json{{"error", std::move(out)}};
}

util::Json openai_error_to_anthropic(const util::Json& body) {
  const util::Json& error = error_object(body);

  // The body's own top-level `message` is deliberately not consulted in this direction.
  std::string message = kFallbackMessage;
  if (auto m = util::get_string(error, "message")) {
    message = *m;
  } else if (auto s = util::as_string(error)) {
    message = *s;
  }

  util::Json inner = util::Json::object();
  inner["message"] = std::move(message);
  inner["type"] = std::string(util::get_string(error, "type").value_or(kFallbackType));
  util::Json out = util::Json::object();
  out["error"] = std::move(inner);
  out["type"] = "error";
  return out;
}

}  // namespace convert
