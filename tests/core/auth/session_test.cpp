// Login sessions with a hand-driven clock: issuing, sliding expiry, expiry on read and on
// purge, revocation, the shared table of copies, token lookup in Cookie headers and the
// cookie texts.
#include <thread>

#include <gtest/gtest.h>

#include "core/auth/session.h"
#include "core/util/time.h"

namespace {

class Sessions : public ::testing::Test {
 protected:
  int64_t now = 1'765'315'815'000;
  // The store asks this lambda for the time, so a test moves the clock by changing `now` and
  // nothing has to sleep. The lambda keeps a pointer to the fixture, so the store must not be used
  // after the test object is gone.
  auth::SessionStore store{[this] { return now; }};

  static std::string cookie(const auth::SessionRecord& record) { return "qora_session=" + record.token; }
};

TEST_F(Sessions, IssuedTokensAreUrlSafeAndDistinct) {
  auto first = store.issue_session("admin");
  auto second = store.issue_session("admin");
  for (const auto& record : {first, second}) {
    // Unpadded base64 turns 32 bytes into 43 characters (256 bits / 6, rounded up).
    EXPECT_EQ(record.token.size(), 43u);
    EXPECT_EQ(record.token.find_first_of("+/="), std::string::npos) << record.token;
    EXPECT_EQ(record.username, "admin");
    // 43,200,000 ms is 12 hours.
    EXPECT_EQ(record.expires_at, now + 43'200'000);
  }
  EXPECT_NE(first.token, second.token);
  EXPECT_EQ(store.size(), 2u);  // earlier sessions of the same user stay valid
}

TEST_F(Sessions, ReadingSlidesTheExpiryAndAnExpiredSessionIsRemoved) {
  const auto issued = store.issue_session("admin");
  now += 1000;
  auto read = store.read_session(cookie(issued));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->username, "admin");
  EXPECT_EQ(read->expires_at, now + 43'200'000);

  // Live until the moment of expiry, gone at it.
  now = read->expires_at - 1;
  EXPECT_TRUE(store.read_session(cookie(issued)));
  // The read one millisecond before expiry slid it to `now` + 43,200,000, so this step lands
  // exactly on the new expiry. Equal already counts as expired.
  now += 43'200'000;
  EXPECT_FALSE(store.read_session(cookie(issued)));
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(Sessions, OnlyARequestWithATokenPurges) {
  const auto stale = store.issue_session("old");
  now += 43'200'000;  // expired, but still held until something purges
  // None of these headers yields a token, so the read returns before the purge and the expired
  // record still counts.
  for (std::optional<std::string_view> header :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("theme=dark")}) {
    EXPECT_FALSE(store.read_session(header));
    EXPECT_EQ(store.size(), 1u);
  }
  // The token matches nothing, but having one is enough to make the read purge the table.
  EXPECT_FALSE(store.read_session(std::string_view("qora_session=unknown")));
  EXPECT_EQ(store.size(), 0u);

  // Issuing purges too.
  store.issue_session("a");
  now += 43'200'000;
  store.issue_session("b");
  // The record of "a" reached its expiry with the step above, so only "b" is left.
  EXPECT_EQ(store.size(), 1u);
  (void)stale;
}

TEST_F(Sessions, RevocationEndsOnlyWhatItNames) {
  const auto a = store.issue_session("u");
  const auto b = store.issue_session("u");
  // A missing or unknown token is ignored without an error.
  store.revoke_session(std::nullopt);
  store.revoke_session(std::string_view("no-such-token"));
  EXPECT_EQ(store.size(), 2u);
  // Revocation takes the bare token, while read_session takes the whole Cookie header text.
  store.revoke_session(a.token);
  EXPECT_FALSE(store.read_session(cookie(a)));
  EXPECT_TRUE(store.read_session(cookie(b)));
  store.revoke_all();
  EXPECT_FALSE(store.read_session(cookie(b)));
}

TEST_F(Sessions, CopiesShareOneTableAcrossThreads) {
  auth::SessionStore copy = store;
  const auto issued = copy.issue_session("shared");
  EXPECT_TRUE(store.read_session(cookie(issued)));

  auth::SessionStore real;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread works on its own copy of `real`. The copies share one table, which is why the
    // sessions can be counted together at the end.
    threads.emplace_back([real]() mutable {
      for (int i = 0; i < 50; ++i) {
        const auto record = real.issue_session("t");
        // Each token must be readable right after issuing, whatever the other threads are adding
        // or revoking. A failure ends the whole test process.
        if (!real.read_session("qora_session=" + record.token)) std::abort();
        if (i % 2 == 0) real.revoke_session(record.token);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread revokes the 25 even rounds of its 50 and leaves 25, so 8 threads leave 200.
  EXPECT_EQ(real.size(), 8u * 25u);
}

TEST(SessionToken, FoundInCookieHeaders) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> token;
  };
  // The last matching cookie wins, and a bare name counts as found. White space, wide and no-break
  // spaces included, is trimmed around the whole pair but not around "=", so "qora_session =tok"
  // has another name and "= tok" keeps its space. Only the first "=" splits, and names are
  // case-sensitive.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"theme=dark", std::nullopt},
      {"theme=dark; qora_session=first; qora_session=second", "second"},
      {"qora_session", ""},
      {"  qora_session=tok  ; a=1", "tok"},
      {"qora_session =tok", std::nullopt},
      {"qora_session= tok", " tok"},
      {"qora_session=a=b", "a=b"},
      {";;qora_session=x;;", "x"},
      {"\u3000qora_session=wide\u00a0", "wide"},
      {"Qora_session=x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::get_session_token(c.header), c.token) << c.header.value_or("(none)");
  }
}

TEST(SessionCookie, Texts) {
  // 2026-12-09T21:30:15.250Z
  const int64_t at = util::days_from_civil(2026, 12, 9) * 86'400'000 + ((21 * 60 + 30) * 60 + 15) * 1000 + 250;
  // 21:30:15.250 plus 12 hours is 09:30:15 on the next day, with the milliseconds dropped.
  EXPECT_EQ(auth::build_session_cookie("tok", at),
            "qora_session=tok; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200; "
            "Expires=Thu, 10 Dec 2026 09:30:15 +0000");
  const int64_t january = util::days_from_civil(2027, 1, 4) * 86'400'000 + ((19 * 60 + 4) * 60 + 9) * 1000;
  // The day of the month has no leading zero: "5 Jan", not "05 Jan".
  EXPECT_EQ(auth::build_session_cookie("t", january),
            "qora_session=t; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200; "
            "Expires=Tue, 5 Jan 2027 07:04:09 +0000");
  EXPECT_EQ(auth::kClearSessionCookie,
            "qora_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
