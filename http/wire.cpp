// Reply heads are serialised directly: any status 100-999 goes out with its
// standard phrase (or none), which a generic serializer would not allow.
#include "http/wire.h"

#include <charconv>
#include <ctime>

namespace http::detail {

void build_head(std::string& out, const Response& res, unsigned version, bool close, HeadLength length) {
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  // A status outside 100-999 goes out as 500. This also keeps the number at three digits, which
  // `digits` has room for.
  unsigned status = res.status >= 100 && res.status <= 999 ? res.status : 500;
  char digits[4];
  auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  out.append(digits, end);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
  bool has_date = false;
  for (const auto& f : res.headers) {
    auto name = f.name();
    // The switch below writes the framing from `length`; a copy set by the handler could
    // contradict it and leave the client unsure where the body ends. `connection` is dropped
    // likewise, since `close` decides it.
    if (name == Field::content_length || name == Field::transfer_encoding) continue;
    if (name == Field::connection) continue;
    if (name == Field::date) has_date = true;
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  // A date set by the handler is kept, so the reply never carries a second one from here.
  if (!has_date) {
    out += "date: ";
    out += http_date_now();
    out += "\r\n";
  }
  switch (length) {
    case HeadLength::fixed: {
      out += "content-length: ";
      char len[24];
      auto e = std::to_chars(len, len + sizeof len, res.body.size()).ptr;
      out.append(len, e);
      out += "\r\n";
      break;
    }
    case HeadLength::chunked:
      out += "transfer-encoding: chunked\r\n";
      break;
    case HeadLength::none:
      break;
  }
  if (close) out += "connection: close\r\n";
  out += "\r\n";
}

// A 64-bit size needs at most 16 hex digits, and CR LF adds two bytes. For example, 6699 gives
// "1a2b" and returns 6; zero gives "0" and returns 3.
std::size_t chunk_size_line(std::size_t size, char* out) {
  auto end = std::to_chars(out, out + 18, size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return static_cast<std::size_t>(end - out);
}

// Each thread has its own buffer, so no lock is needed. The view points into that buffer and its
// text changes with a later call on the same thread, so use or copy it at once.
std::string_view http_date_now() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[32];
  thread_local std::size_t text_len = 0;
  std::time_t now = std::time(nullptr);
  // Testing for a difference rather than for a later time also refreshes the text when the clock
  // is set back.
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    text_len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return {text, text_len};
}

}  // namespace http::detail
