// Web login passwords: making a password record (scrypt N=16384, r=8, p=1 over the password
// and a random hex salt), checking a password against a stored record (the older SHA-256
// form is still accepted), and the login credential check that costs the same whether or not
// the user name is right. Every scrypt run (16 MiB each) waits for a place under a small
// process-wide limit; the server runs these functions on its two-thread compute pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/types.h"
#include "core/util/result.h"

namespace auth {

struct PasswordRecord {
  std::string hash;  // 88 characters of padded standard base64 (64 scrypt bytes)
  std::string salt;  // 32 lowercase hex digits (16 random bytes)
};

// A fresh salt and the scrypt hash of `password` (its bytes exactly as given) with it. Fails
// only when the random source or scrypt's memory is refused.
util::Result<PasswordRecord> create_password_record(std::string_view password);

// Whether `password` matches the stored record: scrypt (output length 10 to 64 bytes, as the
// stored hash decodes), else the older form of 64 hex digits of SHA-256 over salt then
// password, compared ignoring case. Absent parts, undecodable hashes and scrypt failures are
// all "no". Comparisons run in constant time.
bool verify_password(std::string_view password, std::optional<std::string_view> stored_hash,
                     std::optional<std::string_view> stored_salt);

// A login attempt against the configured name and record: true only when `username` equals
// the configured name byte for byte and the password verifies. The password check always
// runs (against a fixed record when the name is wrong or nothing is configured) and names
// are compared in constant time, so the time taken does not tell a valid name.
bool check_credentials(const config::WebAuthConfig& web_auth, std::string_view username,
                       std::string_view password);

// Lets at most `limit` callers run at once; the others wait their turn.
class RunLimit {
 public:
  explicit RunLimit(int limit) : available_(limit) {}
  RunLimit(const RunLimit&) = delete;
  RunLimit& operator=(const RunLimit&) = delete;

  template <typename F>
  auto run(F&& work) {
    Slot slot(*this);
    return work();
  }

  // Runs finished so far.
  [[nodiscard]] uint64_t completed() const;

 private:
  class Slot {
   public:
    explicit Slot(RunLimit& limit);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    RunLimit& limit_;
  };

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int available_;
  uint64_t completed_ = 0;
};

// Concurrent scrypt runs allowed in the process.
inline constexpr int kMaxConcurrentScrypt = 2;
// The limit every scrypt run of this module goes through.
RunLimit& scrypt_run_limit();

}  // namespace auth
