// Extractors: take one input out of a request before a handler does its work, or
// give the ready refusal reply. A handler calls them in the order of its inputs and
// returns the first refusal:
//
//   auto id = http::path_i64(req, "id");
//   if (!id) co_return id.rejection();
//   auto body = co_await http::json_body(req);
//   if (!body) co_return body.rejection();
//
// Refusals are plain text: 400 "Invalid URL: ...", 400 "Failed to deserialize query
// string: ...", 415 "Expected request with `Content-Type: application/json`", 413
// "Failed to buffer the request body: length limit exceeded" (JSON bodies are read
// with a 2 MiB limit), 400 "Failed to parse the request body as JSON: ...", 422
// "Failed to deserialize the JSON body into the target type: ...".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/message.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace http {

inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

// A value, or the reply that refuses the request.
template <class T>
class Extracted : public util::Result<T, Response> {
 public:
  using util::Result<T, Response>::Result;

  // The refusal reply (moved out).
  Response rejection() { return std::move(*this).error(); }
};

// Refusal builders, for records extracted by the caller.
Response invalid_url(std::string_view detail);          // 400 "Invalid URL: {detail}"
Response query_rejection(std::string_view detail);      // 400 "Failed to deserialize query string: {detail}"
Response json_data_rejection(std::string_view detail);  // 422 "Failed to deserialize the JSON body ..."
Response body_too_large();                              // 413 "Failed to buffer the request body: ..."

// A route parameter as text (decoded; "Invalid URL" when it is not valid UTF-8).
Extracted<std::string> path_text(const Request& req, std::string_view name);
// A route parameter as a signed 64-bit number.
Extracted<std::int64_t> path_i64(const Request& req, std::string_view name);

// The query string as a map (form decoding: "+" is a space; a repeated name keeps
// its last value). Absent query: empty map.
Extracted<std::map<std::string, std::string>> query_map(const Request& req);

// The query string as a record: `convert` turns the map into T or fails (400
// "Failed to deserialize query string: ...").
template <class T, class Convert>
Extracted<T> query_record(const Request& req, Convert convert) {
  auto map = query_map(req);
  if (!map) return map.rejection();
  util::Result<T> record = convert(*map);
  if (!record) return query_rejection(record.error().full_text());
  return std::move(*record);
}

// The query string as (name, value) pairs in the order given, repeats kept, decoded as
// `query_map` does; for handlers that read the query into a fixed record.
std::vector<std::pair<std::string, std::string>> query_pairs(const Request& req);

// The query read as a fixed record's members: the values of the listed names (unknown names
// are ignored); a listed name given twice refuses the request (400).
Extracted<std::map<std::string, std::string>> query_fields(const Request& req,
                                                           std::initializer_list<std::string_view> names);

// True when the content type is application/json or application/*+json.
bool is_json_content_type(std::string_view value);

// The whole body (at most 2 MiB) as a generic JSON value.
asio::awaitable<Extracted<util::Json>> json_body(Request& req);

// The body as a record: `convert` turns the JSON value into T or fails (422).
template <class T, class Convert>
asio::awaitable<Extracted<T>> json_record(Request& req, Convert convert) {
  auto body = co_await json_body(req);
  if (!body) co_return body.rejection();
  util::Result<T> record = convert(*body);
  if (!record) co_return json_data_rejection(record.error().full_text());
  co_return std::move(*record);
}

// The same with nlohmann's from_json for T (its exceptions become 422).
template <class T>
asio::awaitable<Extracted<T>> json_record(Request& req) {
  co_return co_await json_record<T>(req, [](const util::Json& j) -> util::Result<T> {
    try {
      return j.get<T>();
    } catch (const std::exception& e) {
      return util::Error(e.what());
    }
  });
}

// As json_record, but a request without a content-type header yields none (the
// body is not read).
template <class T, class Convert>
asio::awaitable<Extracted<std::optional<T>>> optional_json_record(Request& req, Convert convert) {
  if (req.headers().find(Field::content_type) == req.headers().end()) co_return std::optional<T>();
  auto record = co_await json_record<T>(req, std::move(convert));
  if (!record) co_return record.rejection();
  co_return std::optional<T>(std::move(*record));
}

}  // namespace http
