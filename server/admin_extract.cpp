/*
 * Turns path parameters and JSON bodies into typed values, or into a ready refusal that the
 * handler returns unchanged. Path parameters are checked for valid UTF-8 before the shared
 * extractors see them. JSON bodies pass through one text step that checks content type and size,
 * and parsing builds on its result.
 */
#include "server/admin_extract.h"

#include <fmt/format.h>

#include "server/replies.h"

namespace admin_extract {

http::Extracted<std::string> path_text(const http::Request& request, std::string_view name) {
  if (!request.param_valid(name)) return http::invalid_url(fmt::format("Invalid UTF-8 in `{}`", name));
  return http::path_text(request, name);
}

http::Extracted<std::int64_t> path_i64(const http::Request& request, std::string_view name) {
  if (!request.param_valid(name)) return http::invalid_url(fmt::format("Invalid UTF-8 in `{}`", name));
  return http::path_i64(request, name);
}

awaitable<http::Extracted<std::string>> json_text(http::Request& request) {
  auto type = request.headers().find(http::Field::content_type);
  if (type == request.headers().end() || !http::is_json_content_type(type->value())) {
    co_return replies::json_content_type_required();
  }
  auto body = co_await request.read_body(http::kJsonBodyLimit);
  if (!body) {
    // The size limit is recognised by its text within the error message, so rewording that
    // constant's use elsewhere would turn a 413 into the general unreadable-body reply.
    if (body.error().message.find(http::kLengthLimitExceeded) != std::string::npos) co_return http::body_too_large();
    co_return replies::unreadable_admin_body(body.error());
  }
  co_return std::move(*body);
}

awaitable<http::Extracted<util::OrderedJson>> ordered_json(http::Request& request) {
  auto text = co_await json_text(request);
  if (!text) co_return text.rejection();
  auto parsed = util::parse_ordered_json(*text);
  if (!parsed) co_return replies::malformed_json(parsed.error().full_text());
  co_return std::move(*parsed);
}

}  // namespace admin_extract
