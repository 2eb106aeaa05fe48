// Extractors and their refusal replies.
#include "http/extract.h"

#include <algorithm>
#include <charconv>

#include "http/router.h"
#include "core/util/text.h"

namespace http {

// Turns parts of a request into typed values, or into the plain-text reply that refuses them. Path
// readers go through one parameter lookup, and the query readers build on one splitter that
// decodes form text into ordered pairs. The JSON reader checks the content type first, then reads
// the body under a size limit, then parses it. No state is kept between calls, but reading the
// body consumes it from the request.
Response invalid_url(std::string_view detail) {
  return Response::text(400, "Invalid URL: " + std::string(detail));
}

Response query_rejection(std::string_view detail) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(detail));
}

Response json_data_rejection(std::string_view detail) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

Response body_too_large() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

namespace {

// Validity is tested before lookup, so undecodable text and an absent parameter get different
// messages. The lambda fetches the stored value only to quote it in the refusal.
Extracted<std::string> param_text(const Request& req, std::string_view name) {
  if (!req.param_valid(name)) {
    return invalid_url(fmt::format("Cannot parse `{}` with value `{}` as valid UTF-8", name, [&] {
      for (const auto& p : req.params()) {
        if (p.name == name) return p.value;
      }
      return std::string();
    }()));
  }
  auto value = req.param(name);
  if (!value) return invalid_url(fmt::format("No path parameter named `{}`", name));
  return std::string(*value);
}

// Returns -1 for a non-hex character, so callers must test the result before doing arithmetic with
// it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value; invalid UTF-8
// is replaced, as form decoders do.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Checked only once everything is decoded, because one character may span several escapes, as in
  // "%C3%A9".
  if (!util::is_valid_utf8(out)) return util::utf8_lossy(out);
  return out;
}

}  // namespace

Extracted<std::string> path_text(const Request& req, std::string_view name) { return param_text(req, name); }

Extracted<std::int64_t> path_i64(const Request& req, std::string_view name) {
  auto text = param_text(req, name);
  if (!text) return text.rejection();
  std::int64_t value = 0;
  const std::string& s = *text;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (begin != end && *begin == '+') ++begin;  // a leading plus sign is accepted, as by integer parsers
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // The whole text must be consumed, so "12x" is refused, as are empty text and values outside the
  // 64-bit range.
  if (s.empty() || begin == end || ec != std::errc() || ptr != end) {
    return invalid_url(fmt::format("Cannot parse `{}` to a `i64`", s));
  }
  return value;
}

std::vector<std::pair<std::string, std::string>> query_pairs(const Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  auto query = req.query();
  if (!query) return out;
  std::string_view rest = *query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    // Splitting happens before decoding, so an escaped "&" or "=" stays inside its name or value.
    // "a=1&&b" yields ("a", "1") and ("b", ""): empty pieces are skipped and a missing "=" means
    // an empty value.
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Extracted<std::map<std::string, std::string>> query_map(const Request& req) {
  std::map<std::string, std::string> out;
  // Pairs arrive in query order and assignment overwrites, so "a=1&a=2" leaves "2".
  for (auto& [name, value] : query_pairs(req)) out[std::move(name)] = std::move(value);
  return out;
}

Extracted<std::map<std::string, std::string>> query_fields(const Request& req,
                                                           std::initializer_list<std::string_view> names) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : query_pairs(req)) {
    // Filtering comes before the duplicate check, so repeated unlisted names do no harm. A listed
    // name that is not in the query is simply missing from the map.
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (out.contains(name)) return query_rejection(fmt::format("duplicate field `{}`", name));
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

bool is_json_content_type(std::string_view value) {
  // Parameters after ";" are dropped and case is ignored, so "Application/LD+JSON; charset=utf-8"
  // passes while "text/json" does not.
  std::string_view mime = util::trim(value.substr(0, value.find(';')));
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = util::ascii_lower(util::trim(mime.substr(0, slash)));
  std::string subtype = util::ascii_lower(util::trim(mime.substr(slash + 1)));
  if (type != "application" || subtype.empty()) return false;
  return subtype == "json" || subtype.ends_with("+json");
}

asio::awaitable<Extracted<util::Json>> json_body(Request& req) {
  auto it = req.headers().find(Field::content_type);
  // Refusing here leaves the body unread.
  if (it == req.headers().end() || !is_json_content_type(it->value())) {
    co_return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  auto body = co_await req.read_body(kJsonBodyLimit);
  if (!body) {
    // The size limit is recognised by its message text alone, so that wording must keep matching
    // the constant or the reply becomes 400 instead of 413.
    if (body.error().message.find(kLengthLimitExceeded) != std::string::npos) co_return body_too_large();
    co_return Response::text(400, "Failed to buffer the request body: " + body.error().full_text());
  }
  auto parsed = util::parse_json(*body);
  if (!parsed) {
    co_return Response::text(400, "Failed to parse the request body as JSON: " + parsed.error().full_text());
  }
  co_return std::move(*parsed);
}

}  // namespace http
