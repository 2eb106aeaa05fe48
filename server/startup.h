// Process start-up: the PORT override, listen addresses, and the start-up body that loads the
// configuration, opens the database, builds the shared state and the route table, starts the
// listeners and waits until one of them fails.
#pragma once

#include <boost/asio/ip/tcp.hpp>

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

// Steps after the runtime and the logger: returns only when start-up fails or a listener
// ends with an error (or, never in practice, when every listener has ended cleanly).
util::Result<void> run_gateway(http::Runtime& runtime);

}  // namespace startup
