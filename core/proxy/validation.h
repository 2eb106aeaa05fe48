// Checks on Anthropic Messages request bodies run before routing: the optional structural
// validation an endpoint switches on (a failure is refused with status 430), and recognition of
// the small auto-mode classifier requests the Claude Code client sends, whose materialised
// replies lose their thinking blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config/types.h"
#include "core/protocol/api_protocol.h"
#include "core/util/json.h"

namespace proxy {

// Nothing when the body passes the endpoint's validation mode, else the first failure's text.
std::optional<std::string> validate_anthropic_request_body(
    const util::Json& body, const config::EndpointValidationConfig& validation);

// Nothing when every content block is well formed, else the first failure's text; `path`
// names the list in the messages ("messages[2].content", "system").
std::optional<std::string> validate_content_blocks(const util::Json::array_t& blocks,
                                                   bool allow_experimental_blocks,
                                                   std::string_view path);

// True for an Anthropic request shaped like the Claude Code auto-mode classifier's.
bool is_claude_code_auto_mode_classifier_request(ApiProtocol client, const util::Json& body);

// Removes "thinking" and "redacted_thinking" blocks from a Messages reply's content.
void strip_anthropic_thinking_blocks_for_classifier(util::Json& reply);

}  // namespace proxy
