// What the whole and the streamed relays share: the bound on a body read whole, the provider
// headers a reply keeps (appended in the provider's order), and the JSON reply in the client's
// dialect whose bytes are counted as egress.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/headers.h"
#include "core/util/json.h"
#include "core/util/text.h"
#include "http/message.h"
#include "server/proxy/intake.h"

namespace road {

// The most of a provider's body a whole reply (or a streamed answer collected into one) reads;
// a longer body ends the request with a 502 and the bytes read are let go.
inline constexpr std::size_t kMaxWholeReplyBytes = 64 * 1024 * 1024;

// Appends every value of every passing name, in the provider's order. False when a passing
// header cannot be sent (the reply cannot be built then).
template <class Filter>
bool append_upstream_headers(http::Headers& out, const util::HeaderMap& upstream, Filter keep) {
  for (const auto& [name, value] : upstream) {
    if (!keep(name)) continue;
    if (!util::is_header_token(name) || !util::is_sendable_header_value(value)) return false;
    out.insert(name, value);
  }
  return true;
}

// The provider's headers that a relayed reply keeps, with the content-type rule applied.
// False when a passing header cannot be sent.
bool append_relayed_headers(http::Headers& out, const util::HeaderMap& upstream);

// A plain-text 502 of the gateway's own.
inline http::Response plain_502(std::string_view text) { return http::Response::text(502, std::string(text)); }

// Whether a provider's status can be sent on as a reply's status.
inline bool status_fits_a_reply(unsigned status) { return status >= 100 && status <= 999; }

// A JSON reply in the client's dialect and the text it carries (absent when the value could
// not be serialised, or when the caller did not ask to keep it).
struct JsonReply {
  http::Response response;
  std::optional<std::string> json_text;
};

// content-type application/json, then the provider's observability headers, then the value's
// compact text as the body, counted as egress.
JsonReply build_json_response(unsigned status, const util::HeaderMap& upstream_headers, const util::Json& value,
                              const NetworkByteRecorder& recorder, bool keep_text = true);

}  // namespace road
