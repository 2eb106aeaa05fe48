// HTTP/1.1 wire texts written by hand: the status line and header block of a
// reply, chunk size lines and the cached Date value. Internal to the connections.
#pragma once

#include <cstddef>
#include <string>

#include "http/message.h"

namespace http::detail {

enum class HeadLength { fixed, chunked, none };

// Appends "HTTP/1.x {status} {reason}\r\n", the reply's headers (minus any framing
// headers the handler set), Date, the framing header and, when `close`,
// "connection: close", then the blank line.
void build_head(std::string& out, const Response& res, unsigned version, bool close, HeadLength length);

// "1a2b\r\n" into `out` (at least 20 bytes); returns its length.
std::size_t chunk_size_line(std::size_t size, char* out);

// The current time as an IMF-fixdate, recomputed at most once a second per thread.
std::string_view http_date_now();

}  // namespace http::detail
