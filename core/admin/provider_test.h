// The provider connection test, apart from sending: the request it makes for a provider, how
// the reply is judged, and the sample text taken from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/admin/body_record.h"
#include "core/admin/config_changes.h"
#include "core/config/source_json.h"
#include "core/config/types.h"
#include "core/protocol/api_protocol.h"
#include "core/provider/provider.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace admin {

// Optional overrides sent by the caller.
struct ProviderTestBody {
  std::vector<std::pair<std::string, std::string>> headers;  // in the body's order
  std::optional<std::string> query;
};

// {"headers": {...}, "query": "..."} or [headers, query], read with the admin API's
// fixed-record rules (a member named twice, too many array elements and wrong member types
// refused); header pairs keep the body's order.
BodyRead<ProviderTestBody> read_provider_test_body(const config::SourceNode& root, std::string_view text);

// What to send for one test.
struct ProviderTestRequest {
  ApiProtocol dialect = ApiProtocol::OpenAiChat;
  std::string model;
  provider::UpstreamRequest request;
};

// A reply given without sending anything: the refusal of an unknown provider (404), or else
// the 200 result for a provider without a model.
struct ProviderTestEarlyReply {
  std::optional<Refusal> refusal;
  util::Json result;
};

// Steps before sending: the provider, its model, the caller's headers and query, the dialect
// and the fixed body, built into the upstream request.
util::Result<ProviderTestRequest, ProviderTestEarlyReply> plan_provider_test(const config::GatewayConfig& config,
                                                                             std::string_view provider_id,
                                                                             const ProviderTestBody& body);

// The 502 result of a request that could not be sent.
util::Json provider_test_send_failure(int64_t duration_ms, std::string_view message);

// The 200 result for the provider's status and body bytes.
util::Json classify_provider_test(ApiProtocol dialect, unsigned status, std::string_view body, int64_t duration_ms);

// The reply text of a successful reply, if it has any.
std::optional<std::string> extract_provider_test_sample(ApiProtocol dialect, const util::Json& reply);

}  // namespace admin
