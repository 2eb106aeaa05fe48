// A gateway configuration read from JSON text, for tests that build one inline.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/config/codec.h"
#include "core/config/types.h"

namespace testkit {

// The configuration the text reads as; a text that does not read fails the test and gives the
// defaults.
inline config::GatewayConfig config_from_text(const std::string& text) {
  auto r = config::parse_config_text(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : config::GatewayConfig{};
}

}  // namespace testkit
