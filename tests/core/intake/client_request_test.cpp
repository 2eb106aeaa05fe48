// Key text, client address and body limit read from a client model request.
#include <gtest/gtest.h>

#include "core/intake/client_request.h"

namespace {

// Each row pairs one header map with the key it must give, and an unset key means nothing usable
// was sent. Any usable authorization value wins, so "Basic x" comes back whole although x-api-key
// holds "sk-2". In " Bearer " the outer spaces go first, which leaves no space after the scheme
// word to cut at, so the word itself is the key.
TEST(PresentedKey, AuthorizationWinsAndBearerIsCutOnce) {
  struct Case {
    util::HeaderMap headers;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {{{"authorization", "Bearer sk-1"}}, "sk-1"},
      {{{"authorization", "bEaReR sk-1"}}, "sk-1"},
      // Only the first space goes with the scheme word; the rest is kept as sent.
      {{{"authorization", "Bearer   sk-1"}}, "  sk-1"},
      {{{"authorization", "Basic x"}, {"x-api-key", "sk-2"}}, "Basic x"},
      {{{"authorization", " Bearer "}}, "Bearer"},
      {{{"authorization", "Bearersk-1"}}, "Bearersk-1"},
      {{{"authorization", "sk-1"}}, "sk-1"},
      // Unusable authorization values fall back to x-api-key.
      {{{"authorization", "Bearer k\xC3\xA9"}, {"x-api-key", " sk-2 "}}, "sk-2"},
      {{{"authorization", " \t "}, {"x-api-key", "sk-2"}}, "sk-2"},
      {{{"x-api-key", "sk-2"}}, "sk-2"},
      {{{"x-api-key", "\x01"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The first header's value labels a failing row. An empty map has no first element to read,
    // hence the check.
    EXPECT_EQ(intake::presented_key(c.headers), c.key)
        << (c.headers.empty() ? "<none>" : c.headers.begin()->second);
  }
}

TEST(ClientAddress, ForwardedFirstItemThenRealIpThenPeer) {
  struct Case {
    util::HeaderMap headers;
    std::optional<std::string> peer;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {{{"x-forwarded-for", "10.0.0.1, 10.0.0.2"}}, "127.0.0.1", "10.0.0.1"},
      {{{"x-forwarded-for", "  not-an-address  ,10.0.0.2"}}, "127.0.0.1", "not-an-address"},
      {{{"x-forwarded-for", ", 10.0.0.2"}, {"x-real-ip", "9.9.9.9"}}, "127.0.0.1", "9.9.9.9"},
      {{{"x-forwarded-for", " , 10.0.0.2"}}, "::1", "::1"},
      {{{"x-real-ip", "8.8.8.8"}}, "127.0.0.1", "8.8.8.8"},
      {{}, "127.0.0.1", "127.0.0.1"},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> peer;
    if (c.peer) peer = *c.peer;
    EXPECT_EQ(intake::extract_client_ip(c.headers, peer), c.address)
        << (c.headers.empty() ? "<none>" : c.headers.begin()->second);
  }
}

TEST(BodyLimit, AtLeastOneByteAndTenMebibytesByDefault) {
  // 10 * 1024 * 1024 = 10485760. An explicit 0 is raised to 1, while the largest value passes
  // unchanged, so there is no upper clamp.
  EXPECT_EQ(intake::body_limit(std::nullopt), 10485760u);
  EXPECT_EQ(intake::body_limit(0), 1u);
  EXPECT_EQ(intake::body_limit(1), 1u);
  EXPECT_EQ(intake::body_limit(UINT64_MAX), UINT64_MAX);
}

}  // namespace
