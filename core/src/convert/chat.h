// Anthropic Messages and OpenAI Chat Completions: request bodies both ways and complete reply
// bodies both ways. Pure functions of generic JSON values (the one exception is the `created`
// time of a Chat reply, read from the clock passed in); any value in, an object out, never an
// error. Request converters write no `model`: the caller sets it for the chosen provider.
#pragma once

#include <string_view>

#include "convert/clock.h"
#include "util/json.h"

namespace convert {

// A Messages request body as a Chat Completions request body.
util::Json anthropic_request_to_openai_chat(const util::Json& request);

// A Chat Completions request body as a Messages request body.
util::Json openai_chat_request_to_anthropic(const util::Json& request);

// A Messages reply as a `chat.completion` object named `model`, created at the clock's time.
util::Json anthropic_response_to_openai_chat(const util::Json& reply, std::string_view model,
                                             const Clock& clock = system_clock());

// A `chat.completion` object as a Messages reply named `model`.
util::Json openai_chat_response_to_anthropic(const util::Json& reply, std::string_view model);

}  // namespace convert
