// The gateway-key routes' request bodies: the creation record, the typing of a settings
// change, and the status a key change's failure is answered with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/admin/body_record.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace admin {

// The body of a key creation; every member optional.
struct CreateApiKeyBody {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> allowed_endpoints;
  std::optional<int64_t> max_concurrency;
};

BodyRead<CreateApiKeyBody> read_create_api_key_body(const config::SourceNode& root, std::string_view text);

// A settings change: each member either not given (outer optional empty), or given; the two
// lists and limits may be given as none, which clears them.
struct KeyPatch {
  std::optional<bool> enabled;
  std::optional<std::optional<std::vector<std::string>>> allowed_endpoints;
  std::optional<std::optional<int64_t>> max_concurrency;
};

// Types the members of a PATCH body (a generic JSON value); the first violation gives the
// message of the 400 refusal.
util::Result<KeyPatch, std::string> parse_key_patch(const util::Json& body);

// The status of a failed key change or deletion, chosen by its message: "API key not found"
// 404, the wildcard key's two refusals 403, anything else (validation and storage) 400.
unsigned key_change_failure_status(std::string_view message);

}  // namespace admin
