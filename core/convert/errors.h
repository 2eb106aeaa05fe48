// Error bodies between the dialects: an upstream provider's JSON error reshaped into the error
// form the client's dialect expects. Pure functions; any JSON value in, an object out.
#pragma once

#include "core/util/json.h"

namespace convert {

// {"error":{"code","message","param","type"}} from an Anthropic-style error body.
util::Json anthropic_error_to_openai(const util::Json& body);

// {"error":{"message","type"},"type":"error"} from an OpenAI-style error body.
util::Json openai_error_to_anthropic(const util::Json& body);

}  // namespace convert
