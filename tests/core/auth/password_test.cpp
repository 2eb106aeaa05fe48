// Password records and the login credential check. scrypt at N=16384 is slow under the
// sanitizers, so the record is made once for the suite and each case costs one run at most.
#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "core/auth/password.h"
#include "core/util/base64.h"
#include "core/util/digest.h"

namespace {

// Shares one password record among the tests that need a real scrypt hash. They only read it; a
// test that needs other settings changes its own copy from configured().
class Passwords : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the cost of making the record is paid once.
  static void SetUpTestSuite() {
    auto made = auth::create_password_record("correct horse");
    ASSERT_TRUE(made) << made.error().full_text();
    record = new auth::PasswordRecord(*made);
  }
  static void TearDownTestSuite() { delete record; }

  // Returns a new value on each call, so a test may change the name or drop the hash without
  // affecting the next case. It reads the shared record and so works only after the suite has been
  // set up.
  static config::WebAuthConfig configured() {
    config::WebAuthConfig web_auth;
    web_auth.enabled = true;
    web_auth.username = "admin";
    web_auth.password_hash = record->hash;
    web_auth.password_salt = record->salt;
    return web_auth;
  }

  static inline auth::PasswordRecord* record = nullptr;
};

TEST_F(Passwords, NewRecordHasAHexSaltAnd88CharacterHashThatVerifies) {
  // Sixteen bytes as hex digits.
  EXPECT_EQ(record->salt.size(), 32u);
  EXPECT_EQ(record->salt.find_first_not_of("0123456789abcdef"), std::string::npos) << record->salt;
  EXPECT_EQ(record->hash.size(), 88u);
  // 64 bytes are 21 groups of three and one byte over. That makes 22 groups of four characters, 88
  // in all, with the last one padded by "==".
  EXPECT_EQ(record->hash.substr(86), "==");
  EXPECT_EQ(util::base64_decode(record->hash)->size(), 64u);

  EXPECT_TRUE(auth::verify_password("correct horse", record->hash, record->salt));
  // The password is not trimmed: one more space at the end makes it a different password.
  EXPECT_FALSE(auth::verify_password("correct horse ", record->hash, record->salt));
  // Absent or empty parts answer no without running scrypt.
  const uint64_t runs = auth::scrypt_run_limit().completed();
  EXPECT_FALSE(auth::verify_password("correct horse", std::string_view(""), record->salt));
  EXPECT_FALSE(auth::verify_password("correct horse", record->hash, std::nullopt));
  EXPECT_FALSE(auth::verify_password("correct horse", std::nullopt, record->salt));
  // The counter grows with each finished run, so an equal value shows that none of the three calls
  // started one.
  EXPECT_EQ(auth::scrypt_run_limit().completed(), runs);
}

TEST_F(Passwords, OlderSha256RecordsAreAcceptedInEitherCase) {
  const std::string salt = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  // The salt goes in as its hex text, not as decoded bytes, with the password after it.
  const std::string lower = util::sha256_hex(salt + "hunter2");
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // No argument names the format, so the check has to tell an older record from a scrypt one by
  // the stored values alone.
  EXPECT_TRUE(auth::verify_password("hunter2", lower, salt));
  EXPECT_TRUE(auth::verify_password("hunter2", upper, salt));
  // Password then salt is not the stored order.
  EXPECT_FALSE(auth::verify_password("hunter2", util::sha256_hex("hunter2" + salt), salt));
}

TEST_F(Passwords, CredentialCheckAlwaysRunsOnePasswordCheck) {
  struct Case {
    const char* label;
    std::optional<std::string> username;  // configured
    bool has_record;
    std::string_view name;
    std::string_view password;
    bool accepted;
  };
  // The wrong password is an empty one, which still has to cost a full run. The names with a NUL
  // are built with an explicit length, as the literal alone would end at the NUL. "a\0b" and
  // "a\0c" differ only after it.
  const Case cases[] = {
      {"right name and password", "admin", true, "admin", "correct horse", true},
      {"wrong name, right password", "admin", true, "root", "correct horse", false},
      {"name differs in case", "admin", true, "Admin", "correct horse", false},
      {"right name, wrong password", "admin", true, "admin", "", false},
      {"no name configured", std::nullopt, true, "admin", "correct horse", false},
      {"no record configured", "admin", false, "admin", "correct horse", false},
      // Names are compared whole, whatever their lengths and wherever they differ.
      {"empty name configured and given", "", true, "", "correct horse", true},
      {"name differs in its last byte", "abc", true, "abd", "correct horse", false},
      {"name differs in its first byte", "abc", true, "xbc", "correct horse", false},
      {"name is a prefix of the configured one", "abc", true, "ab", "correct horse", false},
      {"configured name is a prefix of the name", "ab", true, "abc", "correct horse", false},
      {"bytes after a NUL count", std::string("a\0b", 3), true, std::string_view("a\0c", 3), "correct horse", false},
      {"same bytes around a NUL", std::string("a\0b", 3), true, std::string_view("a\0b", 3), "correct horse", true},
  };
  for (const auto& c : cases) {
    config::WebAuthConfig web_auth = configured();
    web_auth.username = c.username;
    // Only the hash is dropped and the salt stays. That is enough to count as having no record.
    if (!c.has_record) web_auth.password_hash.reset();
    const uint64_t runs = auth::scrypt_run_limit().completed();
    EXPECT_EQ(auth::check_credentials(web_auth, c.name, c.password), c.accepted) << c.label;
    // Exactly one more run, whatever the outcome. A wrong name or an absent record must not skip
    // the run, and must not add a second one.
    EXPECT_EQ(auth::scrypt_run_limit().completed(), runs + 1) << c.label;
  }
}

TEST(RunLimit, NeverLetsMoreThanItsLimitRunAtOnce) {
  constexpr int kThreads = 8;
  auth::RunLimit limit(2);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  // Holds the threads until all eight have started, so that they compete for the two places from
  // the beginning.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 20; ++i) {
        const int result = limit.run([&] {
          // Counts this run too, so `now` is the number of runs inside at this moment.
          const int now = ++running;
          int seen = peak.load();
          // Raises the peak without a lock. When another thread changes the peak first, the failed
          // exchange reloads `seen` and the loop tries again only if `now` is still higher, so a 1
          // cannot overwrite a 2.
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          // Stay inside a while, giving more runs the chance to enter were the limit broken.
          for (int spin = 0; spin < 200 && running.load() < 3; ++spin) std::this_thread::yield();
          --running;
          return i;
        });
        // run() must hand each caller the value of its own callable and not that of another
        // thread.
        if (result != i) std::abort();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(peak.load(), 2);
  // Asks only for 1, because the scheduler need not let two runs overlap.
  EXPECT_GE(peak.load(), 1);
  // Eight threads with 20 runs each make 160. The count is read after the joins, so no run is
  // still open.
  EXPECT_EQ(limit.completed(), static_cast<uint64_t>(kThreads * 20));
}

}  // namespace
