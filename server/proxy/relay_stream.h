// The relays that stream a 2xx answer to the client as it arrives: passed through in the
// client's own dialect, or translated event by event. The reply's body owns the provider's
// transfer, the activity guard and the accounting (a StreamingResponseFinalizer), so the
// request stays counted and is accounted exactly once however the stream ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "core/protocol/api_protocol.h"
#include "core/stream/transformer.h"
#include "http/client.h"
#include "http/message.h"
#include "server/proxy/accounting.h"
#include "server/proxy/activity.h"
#include "server/proxy/intake.h"

namespace road {

using boost::asio::awaitable;

// Streams a 2xx answer of the client's own dialect through chunk by chunk. The accounting
// and the activity guard travel with the reply body. With `hide_usage_chunk` (a Chat client
// that did not ask for usage) events are passed whole and the usage-only chunk is left out.
awaitable<http::Response> into_streaming_proxy_response(http::ClientResponse upstream, NetworkByteRecorder recorder,
                                                        std::optional<StreamingLogContext> context,
                                                        std::optional<RequestActivityGuard> guard,
                                                        ApiProtocol protocol, bool hide_usage_chunk = false);

// Streams a 2xx answer of another dialect, translated event by event.
awaitable<http::Response> into_streaming_converted_response(
    http::ClientResponse upstream, NetworkByteRecorder recorder, std::optional<StreamingLogContext> context,
    std::optional<RequestActivityGuard> guard, ApiProtocol client_protocol,
    ApiProtocol upstream_protocol, stream::CrossProtocolStreamTransformer transformer);

}  // namespace road
