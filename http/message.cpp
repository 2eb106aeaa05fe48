// Request accessors, the whole-body reader and the reply builders.
#include "http/message.h"

#include <algorithm>

namespace http {

namespace {

// Stands in when a request was built without a body (tests, synthetic requests).
class EmptyBody final : public BodySource {
 public:
  asio::awaitable<util::Result<std::size_t>> read_some(std::span<char>) override {
    co_return std::size_t{0};
  }
  std::optional<std::uint64_t> declared_length() const override { return std::uint64_t{0}; }
};

EmptyBody g_empty_body;

}  // namespace

Request::Request(Method method, std::string method_text, std::string target, Headers headers,
                 asio::ip::tcp::endpoint peer, Protocol protocol, bool secure, BodySource* body)
    : method_(method),
      method_text_(std::move(method_text)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      peer_(peer),
      protocol_(protocol),
      secure_(secure),
      body_(body) {}

std::string_view Request::path() const {
  std::string_view t = target_;
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target_;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& p : params_) {
    if (p.name == name) {
      if (!p.valid) return std::nullopt;
      return std::string_view(p.value);
    }
  }
  return std::nullopt;
}

bool Request::param_valid(std::string_view name) const {
  for (const auto& p : params_) {
    if (p.name == name) return p.valid;
  }
  return true;
}

BodySource& Request::body() { return body_ ? *body_ : g_empty_body; }

asio::awaitable<util::Result<std::string>> Request::read_body(std::size_t limit) {
  BodySource& src = body();
  // The body is read straight into `out`, whose size doubles (zero-filling only what it
  // adds) each time the reads have filled it; `filled` is how much the reads have written.
  // Sizing it to all the room left before every read would zero-fill that room again each
  // time, over and over for a large body. A declared length is reserved at once but filled
  // only as the body arrives.
  std::string out;
  std::size_t filled = 0;
  const std::optional<std::uint64_t> declared = src.declared_length();
  if (declared) {
    if (*declared > limit) co_return util::Error(std::string(kLengthLimitExceeded));
    out.reserve(static_cast<std::size_t>(*declared));
  }
  // Read one byte past the limit at most, which is enough to tell "over" apart.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  for (;;) {
    if (declared && filled == *declared) {
      // The declared length has arrived: the end is confirmed with a read into a small
      // buffer, instead of growing the body for a read that brings nothing.
      char probe[256];
      auto n = co_await src.read_some(std::span<char>(probe, sizeof probe));
      if (!n) co_return std::move(n).error();
      if (*n == 0) break;
      out.resize(filled);
      out.append(probe, *n);
      filled += *n;
      if (filled > limit) co_return util::Error(std::string(kLengthLimitExceeded));
      continue;
    }
    if (filled == out.size()) {
      // Up to the declared length while it has not all arrived, else up to the cap.
      const std::size_t most = declared && filled < *declared ? static_cast<std::size_t>(*declared) : cap;
      const std::size_t grown = std::min(most, std::max<std::size_t>(out.size() * 2, 16 * 1024));
      if (grown == filled) co_return util::Error(std::string(kLengthLimitExceeded));
      out.resize(grown);
    }
    auto n = co_await src.read_some(std::span<char>(out.data() + filled, out.size() - filled));
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    filled += *n;
    if (filled > limit) co_return util::Error(std::string(kLengthLimitExceeded));
  }
  out.resize(filled);
  co_return out;
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set(Field::content_type, kTextPlain);
  r.body = std::move(body);
  return r;
}

Response Response::json(unsigned status, const util::Json& value) {
  Response r;
  r.status = status;
  r.headers.set(Field::content_type, "application/json");
  r.body = util::dump_json(value);
  return r;
}

Response Response::json(unsigned status, const util::OrderedJson& value) {
  Response r;
  r.status = status;
  r.headers.set(Field::content_type, "application/json");
  r.body = util::dump_json(value);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::streaming(unsigned status, Headers headers, StreamProducer producer) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.stream = std::move(producer);
  return r;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace http
