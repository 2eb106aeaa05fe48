// Process start-up: the PORT override, listen addresses, and the start-up body that loads the
// configuration, opens the database, builds the shared state and the route table, starts the
// listeners and waits until one of them fails or a stop is asked for (SIGTERM or SIGINT).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/runtime.h"
#include "core/util/result.h"

namespace startup {

// A decimal port 0-65535 with an optional leading "+"; anything else is no override.
std::optional<uint16_t> parse_port_override(const char* value);

// "{host}:{port}" (127.0.0.1 for no host) parsed as an IPv4 or bracketed IPv6 socket address;
// a host name is not resolved. Errors read "无效监听地址: {host}:{port}" over the parse error.
util::Result<boost::asio::ip::tcp::endpoint> socket_addr(const std::optional<std::string>& host, uint16_t port);

// Raises the soft limit on open descriptors to the hard limit, so a gateway with many clients
// and upstream connections does not run out at the common default of 1024. Returns the soft
// limit in force afterwards; failing to raise it is not an error.
uint64_t raise_descriptor_limit();

// How long a stop lets the requests in flight finish.
inline constexpr std::chrono::milliseconds kStopGrace{10'000};
// The grace from QORA_STOP_GRACE_MS: a decimal number of milliseconds; anything else (or
// nothing) is the default.
std::chrono::milliseconds stop_grace(const char* value);

// Steps after the runtime and the logger: returns only when start-up fails, a listener ends
// with an error (or, never in practice, when every listener has ended cleanly), or once the
// gateway has stopped on SIGTERM or SIGINT. A stop takes no new connections, lets the
// requests in flight finish for up to the grace, stops the workers, commits what the log
// writer holds and ends the rows of requests still running then as a crash would have left
// them ("gateway stopped before the request finished"). After a stop, the caller must exit
// without unwinding the runtime: the requests it cut off are accounted already.
util::Result<void> run_gateway(http::Runtime& runtime);

}  // namespace startup
