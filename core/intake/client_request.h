// What the client model API reads from a request before any work is done for it: the key
// the client presents, the address it is counted under, and the body size it may send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/headers.h"

namespace intake {

// Body limit when the configuration sets none: 10 MiB.
inline constexpr uint64_t kDefaultBodyLimit = 10'485'760;

// The configured limit, at least 1 byte; the default when unset.
uint64_t body_limit(std::optional<uint64_t> configured) noexcept;

// The key text: a usable `authorization` value always wins, with a leading "bearer " (any
// ASCII case) removed and the rest kept as it is; otherwise `x-api-key`. Unusable values
// (absent, blank, or holding a byte outside visible ASCII and tab) count as absent.
std::optional<std::string> presented_key(const util::HeaderMap& headers);

// The address a request is counted and logged under: the first `x-forwarded-for` item,
// trimmed, whatever it holds; when that is empty, `x-real-ip`; else the peer's IP.
std::optional<std::string> extract_client_ip(const util::HeaderMap& headers,
                                             std::optional<std::string_view> peer_ip);

}  // namespace intake
