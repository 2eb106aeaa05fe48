// Key text, client address and body limit of a client model request.
#include "core/intake/client_request.h"

#include <algorithm>

#include "core/util/text.h"

namespace intake {

// Derives a request's body limit, key text and client address from configuration and headers,
// without shared state. Each lookup tries its sources in a fixed order and returns its own copy of
// the text. A configured limit of 0 becomes 1.
uint64_t body_limit(std::optional<uint64_t> configured) noexcept {
  return configured ? std::max<uint64_t>(*configured, 1) : kDefaultBodyLimit;
}

std::optional<std::string> presented_key(const util::HeaderMap& headers) {
  if (auto authorization = util::header_value(headers, "authorization")) {
    constexpr std::string_view kBearer = "bearer ";
    // The size check keeps shorter values out of the prefix comparison. "Bearer abc" gives "abc",
    // while "Basic abc" is returned whole.
    if (authorization->size() >= kBearer.size() &&
        util::ascii_iequals(authorization->substr(0, kBearer.size()), kBearer)) {
      return std::string(authorization->substr(kBearer.size()));
    }
    return std::string(*authorization);
  }
  if (auto key = util::header_value(headers, "x-api-key")) return std::string(*key);
  return std::nullopt;
}

std::optional<std::string> extract_client_ip(const util::HeaderMap& headers,
                                             std::optional<std::string_view> peer_ip) {
  if (auto forwarded = util::header_value(headers, "x-forwarded-for")) {
    // Without a comma, find returns npos and substr takes the whole value. " a , b" gives "a"; ",
    // b" gives an empty item and moves on to x-real-ip without trying "b".
    std::string_view first = util::trim(forwarded->substr(0, forwarded->find(',')));
    if (!first.empty()) return std::string(first);
  }
  if (auto real_ip = util::header_value(headers, "x-real-ip")) return std::string(*real_ip);
  if (peer_ip) return std::string(*peer_ip);
  return std::nullopt;
}

}  // namespace intake
