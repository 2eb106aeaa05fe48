// Anthropic Messages and OpenAI Chat Completions: request bodies both ways and complete reply
// bodies both ways. Pure functions of generic JSON values (the one exception is the `created`
// time of a Chat reply, read from the clock passed in); any value in, an object out, never an
// error. Request converters write no `model`: the caller sets it for the chosen provider.
#pragma once

#include <string_view>

#include "core/convert/clock.h"
#include "core/util/json.h"

namespace convert {

// A Messages request body as a Chat Completions request body; a system message inside the
// conversation stays a system message at its place.
util::Json anthropic_request_to_openai_chat(const util::Json& request);

// A Chat Completions request body as a Messages request body a Messages provider takes: turns
// of one role joined so each tool result follows its call (settle_anthropic_messages), no
// unsigned thinking, tools without `type` and with object schemas, and the output limit and
// thinking budget of put_anthropic_output_limit.
util::Json openai_chat_request_to_anthropic(const util::Json& request);

// A Messages reply as a `chat.completion` object named `model`, created at the clock's time.
util::Json anthropic_response_to_openai_chat(const util::Json& reply, std::string_view model,
                                             const Clock& clock = system_clock());

// A `chat.completion` object as a Messages reply named `model`.
util::Json openai_chat_response_to_anthropic(const util::Json& reply, std::string_view model);

}  // namespace convert
