// libcurl easy transfers and a plain POSIX socket, for tests.
#include "support/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace testkit {

namespace {

// The user pointer of both libcurl callbacks. It only borrows the request and response, which stay
// alive because fetch blocks in curl_easy_perform until the last callback has returned.
struct Transfer {
  const FetchRequest* request;
  FetchResponse* response;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->request->on_chunk) {
    // Reporting fewer bytes than were offered makes libcurl end the transfer with a write error,
    // so a false from on_chunk reaches the caller as a non-empty `error`.
    if (!t->request->on_chunk(std::string_view(data, n))) return 0;  // abort
  } else {
    t->response->body.append(data, n);
  }
  return n;
}

// Receives one complete header line per call, status line included. "Content-Type: text/html\r\n"
// is stored as the pair "content-type" and "text/html".
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new head (after 100 Continue)
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends the head has no colon. It is skipped but still counted as consumed,
  // since a smaller return value would abort the transfer.
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  t->response->headers.emplace_back(std::move(name), std::string(value));
  return n;
}

}  // namespace

std::optional<std::string> FetchResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The size check comes first because std::equal is given no end for `name` and would read past
    // a shorter one.
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

FetchResponse fetch(const FetchRequest& request) {
  // A function-local static is initialised once even when several threads make their first fetch
  // together, so the global libcurl setup is not repeated.
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
  FetchResponse response;
  Transfer transfer{&request, &response};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a test program
  // with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  if (request.http2_prior_knowledge) {
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  } else if (request.http2_tls) {
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  }
  // NOBODY sends HEAD and expects no body. Setting only the method word to HEAD would leave
  // libcurl waiting for the body that Content-Length announces.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    // Replaces just the method word. Setting POSTFIELDS turns the request into a POST, so a GET
    // with a body needs this to remain a GET.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // libcurl keeps this pointer without copying the bytes, so the request must stay unchanged
    // until the transfer ends. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  // Read even when the transfer failed: one aborted by on_chunk has both a status and an error.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  // Everything except HTTP/2 and HTTP/1.1 becomes 10, including a transfer that got no response.
  response.http_version = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_1_1 ? 11 : 10;
  if (rc != CURLE_OK) response.error = curl_easy_strerror(rc);
  // The list can be freed only after the transfer, because libcurl uses it in place; a null list
  // is accepted.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

RawConnection::RawConnection(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Makes connected() report the failure and stops the destructor from closing the same
    // descriptor again.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an error return instead of a SIGPIPE that would end
    // the test program. The kernel may take only part of the bytes, so the loop sends the
    // remainder.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Ends the sending direction only, so the peer sees end of input while its reply can still be
// read.
void RawConnection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::string RawConnection::read_until_close(std::chrono::milliseconds timeout, bool* closed) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (closed) *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, so the total wait stays
    // bounded however often this repeats.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string RawConnection::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  // Searches all the text so far, so a marker split across two reads is found; bytes received
  // after the marker are returned too.
  return read_while([&](const std::string& out) { return out.find(marker) == std::string::npos; }, timeout);
}

std::string RawConnection::read_at_least(std::size_t bytes, std::chrono::milliseconds timeout) {
  return read_while([&](const std::string& out) { return out.size() < bytes; }, timeout);
}

std::string RawConnection::read_while(const std::function<bool(const std::string&)>& more,
                                      std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the first read, so read_at_least(0) returns an empty string
  // without touching the socket.
  while (more(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace testkit
