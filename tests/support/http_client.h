// Test clients: `fetch` sends one request with libcurl (HTTP/1.1, HTTP/2 by ALPN or
// prior knowledge, TLS without verification) and can watch the body arrive chunk
// by chunk; `RawConnection` speaks bytes on a loopback socket for malformed input.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

struct FetchRequest {
  std::string url;
  std::string method = "GET";  // "HEAD" asks for no body
  std::optional<std::string> body{};
  std::vector<std::string> headers{};  // "Name: value"; "Expect:" removes curl's own
  bool http2_tls = false;            // offer h2 by ALPN (https URLs)
  bool http2_prior_knowledge = false;
  // Called with each piece of the body as it arrives; return false to abort the
  // transfer (the connection is closed at once).
  std::function<bool(std::string_view)> on_chunk{};
  std::chrono::milliseconds timeout{30'000};
};

struct FetchResponse {
  long status = 0;  // 0 when the transfer failed before a status arrived
  std::string body;  // empty when on_chunk was given
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  long http_version = 0;  // 11 or 2
  std::string error;      // curl's error text when the transfer failed
  std::optional<std::string> header(std::string_view name) const;  // first value
};

FetchResponse fetch(const FetchRequest& request);

class RawConnection {
 public:
  // Connects to 127.0.0.1:port. A `receive_buffer` (bytes) fixes the socket's receive buffer
  // before connecting, so a client that stops reading stops the sender after about that
  // much rather than after what the kernel's tuning would let grow.
  explicit RawConnection(std::uint16_t port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  void shutdown_write();
  // Reads until the peer closes (or resets) or the timeout passes; `closed` tells which.
  std::string read_until_close(std::chrono::milliseconds timeout, bool* closed = nullptr);
  // Reads until `marker` has been seen (or close/timeout); returns everything read.
  std::string read_until(std::string_view marker, std::chrono::milliseconds timeout);
  // Reads until at least `bytes` have arrived (or close/timeout); returns everything read.
  std::string read_at_least(std::size_t bytes, std::chrono::milliseconds timeout);

 private:
  // Reads while `more(everything read so far)` holds (and until close/timeout).
  std::string read_while(const std::function<bool(const std::string&)>& more, std::chrono::milliseconds timeout);
  int fd_ = -1;
};

}  // namespace testkit
