// How a provider's reply is shaped for the client: which provider headers a relayed or a
// converted reply keeps, whether the provider's content type is kept, and the reply body
// converted into the client's dialect. Pure functions, shared by every relay.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/api_protocol.h"
#include "core/util/headers.h"
#include "core/util/json.h"

namespace proxy {

// Provider headers a relayed reply keeps: all but connection, content-length, set-cookie,
// transfer-encoding and the access-control family (a provider must not open the gateway's
// origin to other sites). Names arrive in lower case.
bool should_forward_upstream_response_header(std::string_view name);
// Whether a provider body is relayed under its own content type: JSON (application/json or a
// "+json" type) and event streams are; anything else (or none) is relayed as text/plain with
// x-content-type-options nosniff, so a browser never renders it as a page of the gateway.
bool keeps_upstream_content_type(const util::HeaderMap& headers);
// Provider headers a converted reply keeps: request ids, retry-after, processing time and
// the rate-limit families.
bool should_forward_upstream_observability_header(std::string_view name);

// A provider reply converted into the client's dialect; pairs without a conversion (same
// dialect, or two OpenAI dialects) give the value unchanged. `custom_tools` names the client's
// custom tools (a Responses client's).
util::Json convert_reply_for_client(const util::Json& value, ApiProtocol client, ApiProtocol upstream,
                                    std::string_view model, const std::vector<std::string>& custom_tools = {});

}  // namespace proxy
