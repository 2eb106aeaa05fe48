// The relays that answer a client with one whole reply: the provider's body forwarded as it
// is, converted into the client's dialect, or, for a client that asked for no stream, a
// streamed answer collected and collapsed into the one reply it adds up to. Each reads the
// body within kMaxWholeReplyBytes, counts what it sends as egress and reports the usage it
// saw; the road accounts the WholeReply it returns.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/observability/request_outcome.h"
#include "core/protocol/api_protocol.h"
#include "http/client.h"
#include "http/message.h"
#include "server/proxy/intake.h"

namespace road {

using boost::asio::awaitable;

// A reply made whole, with what its accounting needs. The texts are kept only when asked for
// (they exist for storing and the profiler).
struct WholeReply {
  http::Response response;
  std::optional<std::string> upstream_text;  // the provider's body as received, when it differs in kind
  std::optional<std::string> client_text;    // the body sent to the client
  // The texts hold the provider's bytes as they came (only what can be stored of them): the
  // log writer makes them valid UTF-8 and cuts them to the stored bound, off the reply's path.
  bool raw_texts = false;
  // The usage the relay saw, and the error the client got: why the provider's body could not
  // be read to its end (the reply is then a 502), or the provider's own message when its
  // stream reported an error. The road adds the status, latency and error source.
  observability::RequestOutcome outcome;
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

}  // namespace road
