// Headers and JSON replies shared by the relays.
#include "server/proxy/relay_common.h"

#include "core/proxy/reply_shape.h"

namespace road {

// On false, `out` may already hold the headers that came before the bad one, so the caller has to
// drop it.
bool append_relayed_headers(http::Headers& out, const util::HeaderMap& upstream) {
  const bool own_type = proxy::keeps_upstream_content_type(upstream);
  auto keep = [own_type](std::string_view name) {
    if (!proxy::should_forward_upstream_response_header(name)) return false;
    return own_type || (name != "content-type" && name != "x-content-type-options");
  };
  if (!append_upstream_headers(out, upstream, keep)) return false;
  // The filter has held back the provider's values for both names, so these are the only ones
  // sent.
  if (!own_type) {
    out.set(http::Field::content_type, "text/plain");
    out.set("x-content-type-options", "nosniff");
  }
  return true;
}

JsonReply build_json_response(unsigned status, const util::HeaderMap& upstream_headers, const util::Json& value,
                              const NetworkByteRecorder& recorder, bool keep_text) {
  JsonReply out;
  // dump_json gives an empty text only when the value cannot be serialised.
  std::string body = util::dump_json(value);
  // A value that cannot be serialised counts no bytes and leaves json_text absent, yet the reply
  // keeps its status with an empty body.
  if (!body.empty()) {
    recorder.record(body.size());
    if (keep_text) out.json_text = body;
  }
  http::Response& response = out.response;
  response.status = status;
  response.headers.set(http::Field::content_type, "application/json");
  // A status of 99 or 1000 falls outside the range and ends here, as does an unsendable header;
  // the new response discards any headers appended so far.
  if (!status_fits_a_reply(status) ||
      !append_upstream_headers(response.headers, upstream_headers, proxy::should_forward_upstream_observability_header)) {
    out.response = plain_502("invalid converted response");
    return out;
  }
  response.body = std::move(body);
  return out;
}

}  // namespace road
