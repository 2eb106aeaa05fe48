// The admin routes' inputs, taken from the request before a handler runs, with their
// plain-text refusals: path parameters (400 "Invalid URL: ..."), JSON bodies (415, 413,
// 400 "Failed to parse the request body as JSON: ...") and fixed body records (422
// "Failed to deserialize the JSON body into the target type: ...", or 400 for an array with
// more elements than the record has members).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/admin/body_record.h"
#include "core/config/source_json.h"
#include "http/extract.h"
#include "http/message.h"
#include "server/replies.h"
#include "core/util/json.h"

namespace admin_extract {

using boost::asio::awaitable;

// A route parameter as exact text; "Invalid URL: Invalid UTF-8 in `{name}`" when its
// percent-decoding is not UTF-8.
http::Extracted<std::string> path_text(const http::Request& request, std::string_view name);
// A route parameter as a signed 64-bit integer ("Invalid URL: Cannot parse `x` to a `i64`").
http::Extracted<std::int64_t> path_i64(const http::Request& request, std::string_view name);

// The whole body of a JSON request as text: 415 without a JSON content type, 413 above 2 MiB.
awaitable<http::Extracted<std::string>> json_text(http::Request& request);

// The body as a generic value whose objects keep the sender's member order.
awaitable<http::Extracted<util::OrderedJson>> ordered_json(http::Request& request);

// The body as a fixed record: `read(root, text)` returns admin::BodyRead<T>.
template <class T, class Read>
awaitable<http::Extracted<T>> json_record(http::Request& request, Read read) {
  auto text = co_await json_text(request);
  if (!text) co_return text.rejection();
  auto root = config::parse_source_json(*text);
  if (!root) co_return replies::malformed_json(root.error().message);
  admin::BodyRead<T> record = read(*root, *text);
  if (!record) {
    const admin::BodyFault& fault = record.error();
    if (fault.syntax) co_return replies::malformed_json(fault.message);
    co_return http::json_data_rejection(fault.message);
  }
  co_return std::move(*record);
}

}  // namespace admin_extract
