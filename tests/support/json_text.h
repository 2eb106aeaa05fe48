// JSON in tests: the value of a reply body, a literal the test wrote (a bad one fails the
// test), and a literal's compact serialisation, so comparisons of text see key order, number
// forms and types exactly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/util/json.h"

namespace testkit {

// The value of `text`, or null when it is not JSON (a test that expects JSON checks the value).
inline util::Json parsed(std::string_view text) {
  auto value = util::parse_json(text);
  return value ? std::move(*value) : util::Json();
}

// The value of JSON text the test relies on; text that is not JSON fails the test.
inline util::Json J(std::string_view text) {
  auto value = util::parse_json(text);
  EXPECT_TRUE(value) << "bad JSON: " << text;
  return value ? std::move(*value) : util::Json();
}

inline std::string compact(std::string_view text) { return util::dump_json(J(text)); }

// A JSON text of `item` repeated, comma-separated, between `open` and `close`, to at least
// `bytes` bytes: the large and hostile bodies of the bound tests.
inline std::string repeated(std::string_view open, std::string_view item, std::string_view close, std::size_t bytes) {
  std::string text(open);
  text.reserve(bytes + item.size() + close.size() + 1);
  while (text.size() < bytes) {
    if (text.size() > open.size()) text += ',';
    text += item;
  }
  text += close;
  return text;
}

}  // namespace testkit
