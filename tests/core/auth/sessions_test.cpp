/*
 * Checks session handling, the session cookie texts and stored password records. Session tests
 * take the token that issue_session returns, wrap it in a Cookie header text and hand it back to
 * read_session, while a global clock is moved by hand. Copies of a store act on the same table, so
 * a removal through one shows in the other. The password test makes a new record and verifies it,
 * then builds a salted SHA-256 digest itself to check that this older form is still accepted.
 */
#include "auth/sessions.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "util/base64.h"

namespace {

int64_t g_now = 0;
// The clock is a plain function without state of its own, so the time lives in a global. Its value
// carries over between tests, and a test that uses it has to set it first.
int64_t fake_now() { return g_now; }

TEST(SessionStore, IssueReadSlideAndExpire) {
  g_now = 1'000'000;
  auth::SessionStore store(fake_now);
  auto session = store.issue_session("admin");
  EXPECT_EQ(session.token.size(), 43u);
  EXPECT_EQ(session.token.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(session.expires_at, g_now + auth::kSessionLifetimeMs);

  std::string cookie = "other=1; qora_session=" + session.token;
  g_now += 1000;
  auto read = store.read_session(std::string_view(cookie));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->expires_at, g_now + auth::kSessionLifetimeMs);  // slid forward

  auth::SessionStore copy = store;  // copies share the table
  // The read at 1,001,000 moved the expiry to that time plus the lifetime, and the clock now jumps
  // to exactly that value.
  g_now = read->expires_at;          // expiry equal to now is gone
  EXPECT_FALSE(copy.read_session(std::string_view(cookie)));
  // The failed read through `copy` removed the record, and the original store sees it gone.
  EXPECT_EQ(store.size(), 0u);

  auto a = store.issue_session("a");
  auto b = store.issue_session("b");
  store.revoke_session(std::string_view(a.token));
  EXPECT_FALSE(store.read_session(std::string_view("qora_session=" + a.token)));
  EXPECT_TRUE(store.read_session(std::string_view("qora_session=" + b.token)));
  store.revoke_all();
  EXPECT_EQ(store.size(), 0u);
}

TEST(SessionCookie, TokenLookupTable) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> token;
  };
  // The last matching cookie wins. White space is trimmed around a pair but not before "=", and
  // only the first "=" separates name from value.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"a=1; b=2", std::nullopt},
      {"x=1; qora_session=first; qora_session=second", "second"},
      {"  qora_session=tok  ;", "tok"},
      {"qora_session =tok", std::nullopt},
      {"qora_session", ""},
      {"qora_session=a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::get_session_token(c.header), c.token) << c.header.value_or("<none>");
}

// The 43,200-second lifetime carries 21:30:15 over midnight to 09:30:15 on the next day.
TEST(SessionCookie, SettingAndClearingTexts) {
  // 2026-12-09T21:30:15Z
  EXPECT_EQ(auth::build_session_cookie("tok", 1'796'851'815'000),
            "qora_session=tok; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200; Expires=Thu, 10 Dec 2026 09:30:15 +0000");
  EXPECT_EQ(auth::clear_session_cookie(),
            "qora_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(PasswordRecord, NewRecordsVerifyAndOldSha256FormIsAccepted) {
  auto [hash, salt] = auth::create_password_record("secret1");
  // 32 hex digits stand for 16 bytes of salt.
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 64 bytes in base64 take 22 groups of 4 characters, 88 in all. The last group holds a single
  // byte, hence the "==".
  EXPECT_EQ(hash.size(), 88u);
  EXPECT_TRUE(hash.ends_with("=="));
  EXPECT_TRUE(auth::verify_password("secret1", hash, salt));
  EXPECT_FALSE(auth::verify_password("secret2", hash, salt));
  EXPECT_FALSE(auth::verify_password("secret1", std::string(), salt));
  // Without a salt the check fails even for the right password.
  EXPECT_FALSE(auth::verify_password("secret1", hash, std::nullopt));

  auto sha_hex = [](const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return util::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  };
  std::string old_salt = "salt";
  // The older form hashes the salt followed by the password. The digest is put in upper case below
  // to show that the case of its hex digits does not matter.
  std::string upper = sha_hex(old_salt + "pw");
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(auth::verify_password("pw", upper, old_salt));
  // The same two parts hashed in the opposite order must not match.
  EXPECT_FALSE(auth::verify_password("pw", sha_hex("pw" + old_salt), old_salt));
}

}  // namespace
