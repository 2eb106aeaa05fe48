// The relays that turn a provider's answer into the client's reply: whole (forwarded as it
// is, or converted into the client's dialect), replayed (a streamed answer collected into one
// reply for a client that did not ask for a stream) and streamed (passed through, or
// translated event by event). Every relay counts the body bytes it sends as egress of the
// request's endpoint and reports the token usage it saw.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/proxy/activity.h"
#include "http/client.h"
#include "http/message.h"
#include "core/protocol/api_protocol.h"
#include "server/proxy/accounting.h"
#include "server/proxy/intake.h"
#include "core/stream/transformer.h"
#include "core/stream/usage.h"
#include "core/util/headers.h"
#include "core/util/json.h"

namespace proxy_routes {

using boost::asio::awaitable;
using proxy_intake::NetworkByteRecorder;

// The most of a provider's body a whole reply (or a streamed answer collected into one) reads;
// a longer body ends the request with a 502 and the bytes read are let go.
inline constexpr std::size_t kMaxWholeReplyBytes = 64 * 1024 * 1024;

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

// A reply made whole, with what its accounting needs. The texts are kept only when asked for
// (they exist for storing and the profiler).
struct WholeReply {
  http::Response response;
  stream::UsageStats usage;
  std::optional<std::string> upstream_text;  // the provider's body as received, when it differs in kind
  std::optional<std::string> client_text;    // the body sent to the client
  // Set when the provider's body could not be read to its end: the client got a 502.
  std::optional<std::string> read_error;
  // The provider's message when its stream reported an error: the client got that error.
  std::optional<std::string> provider_error;
};

// What a relay needs to know of the request beyond the provider's answer.
struct RelayRequest {
  std::string provider_id;
  std::string requested_model;  // may be empty
  ApiProtocol client_protocol = ApiProtocol::Anthropic;
  ApiProtocol upstream_protocol = ApiProtocol::Anthropic;
  std::filesystem::path db_path;  // for the event of a provider error page that is not JSON
  bool keep_texts = true;
  // The client's custom (free-text) tools, whose calls a Responses client gets as such.
  std::vector<std::string> custom_tools;
};

// Same dialect: reads the whole body and forwards its bytes unchanged, with the provider's
// status and headers (filtered). The body text is returned as the client text. A body over
// kMaxWholeReplyBytes gives a 502 in the client's dialect.
awaitable<WholeReply> into_proxy_response(http::ClientResponse upstream, NetworkByteRecorder recorder,
                                          ApiProtocol client_protocol, bool keep_text);

// Different dialects: reads the whole body and converts it (a success reply or an error) into
// the client's dialect.
awaitable<WholeReply> into_converted_response(http::ClientResponse upstream, NetworkByteRecorder recorder,
                                              RelayRequest request);

// A streamed answer for a client that asked for none: the stream is collected and collapsed
// into the one reply it adds up to, in the client's dialect. With `classifier` set, an
// Anthropic reply loses its thinking blocks.
awaitable<WholeReply> into_materialized_stream_response(http::ClientResponse upstream, NetworkByteRecorder recorder,
                                                        RelayRequest request, bool classifier);

// Streams a 2xx answer of the client's own dialect through chunk by chunk. The accounting
// and the activity guard travel with the reply body. With `hide_usage_chunk` (a Chat client
// that did not ask for usage) events are passed whole and the usage-only chunk is left out.
awaitable<http::Response> into_streaming_proxy_response(http::ClientResponse upstream, NetworkByteRecorder recorder,
                                                        std::optional<StreamingLogContext> context,
                                                        std::optional<activity::RequestActivityGuard> guard,
                                                        ApiProtocol protocol, bool hide_usage_chunk = false);

// Streams a 2xx answer of another dialect, translated event by event.
awaitable<http::Response> into_streaming_converted_response(
    http::ClientResponse upstream, NetworkByteRecorder recorder, std::optional<StreamingLogContext> context,
    std::optional<activity::RequestActivityGuard> guard, ApiProtocol client_protocol,
    ApiProtocol upstream_protocol, stream::CrossProtocolStreamTransformer transformer);

// A provider reply converted into the client's dialect; pairs without a conversion (same
// dialect, or two OpenAI dialects) give the value unchanged. `custom_tools` names the client's
// custom tools (a Responses client's).
util::Json convert_reply_for_client(const util::Json& value, ApiProtocol client, ApiProtocol upstream,
                                    std::string_view model, const std::vector<std::string>& custom_tools = {});

}  // namespace proxy_routes
