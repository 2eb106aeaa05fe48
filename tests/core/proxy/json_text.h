// JSON literals for the proxy tests: parse a text or fail the test, and compare a value with
// expected text by its compact serialisation, so key order, number forms and types must match.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "core/util/json.h"

namespace proxy_test {

inline util::Json J(std::string_view text) {
  auto parsed = util::parse_json(text);
  EXPECT_TRUE(parsed) << "bad JSON literal: " << text;
  return parsed ? std::move(*parsed) : util::Json();
}

inline std::string compact(std::string_view text) { return util::dump_json(J(text)); }

}  // namespace proxy_test
