/*
 * Keeps login sessions in a table guarded by a mutex, reads and writes the cookie that carries
 * their token, and creates and checks password records. A token from issue_session travels in the
 * text of build_session_cookie; on a later request read_session extracts it with
 * get_session_token, looks it up and extends its life. The table methods take the lock themselves,
 * so none may be called while it is held. Password hashing does not touch the table, but its
 * scrypt runs share one process-wide gate.
 */
#include "auth/sessions.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <vector>

#include "util/base64.h"
#include "util/text.h"
#include "util/time.h"

namespace auth {
namespace {

// A run needs 128 * N * r bytes, here 128 * 16384 * 8 = 16 MiB. The parameters are not stored with
// the hashes, so changing them makes existing scrypt records fail to verify.
constexpr uint64_t kScryptN = 16384;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 1;
constexpr size_t kHashBytes = 64;
constexpr int kMaxConcurrentScrypt = 2;

std::string random_bytes(size_t count) {
  std::string bytes(count, '\0');
  // The system's CSPRNG; failure means no secure source at all, which must not be papered over.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) std::abort();
  return bytes;
}

// Caps concurrent scrypt runs: each needs 16 MiB, and logins are not rate limited.
class ScryptGate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    // The condition is tested again after each wake-up, so a spurious one cannot exceed the cap.
    ready_.wait(lock, [&] { return running_ < kMaxConcurrentScrypt; });
    ++running_;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    // One slot became free, so one waiter is enough; the lock is already released, so that thread
    // does not wake only to block on it.
    ready_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  int running_ = 0;
};

ScryptGate& scrypt_gate() {
  // Created on first use, with thread-safe initialisation, and shared by all callers.
  static ScryptGate gate;
  return gate;
}

std::optional<std::string> scrypt(std::string_view password, std::string_view salt, size_t length) {
  std::string out(length, '\0');
  // The slot is returned by hand, so nothing between enter and leave may return early or throw.
  // The output buffer is allocated beforehand for that reason.
  scrypt_gate().enter();
  int ok = EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                          salt.size(), kScryptN, kScryptR, kScryptP, 64 * 1024 * 1024,
                          reinterpret_cast<unsigned char*>(out.data()), out.size());
  scrypt_gate().leave();
  if (ok != 1) return std::nullopt;
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return util::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

// The running time does not depend on where the contents differ; a difference in length returns at
// once.
bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SessionStore::SessionStore(Clock now) : clock_(now), table_(std::make_shared<Table>()) {}

// A clock given to the constructor replaces the system time for expiry decisions.
int64_t SessionStore::now() const { return clock_ != nullptr ? clock_() : util::now_ms(); }

SessionRecord SessionStore::issue_session(const std::string& username) {
  // Purging takes the table lock itself, so it must finish before the lock below is taken.
  purge_expired();
  // 32 random bytes become a token of 43 characters.
  SessionRecord record{util::base64url_encode_nopad(random_bytes(32)), username, now() + kSessionLifetimeMs};
  std::lock_guard lock(table_->mutex);
  table_->sessions.insert_or_assign(record.token, record);
  return record;
}

std::optional<SessionRecord> SessionStore::read_session(const std::optional<std::string_view>& cookie_header) {
  auto token = get_session_token(cookie_header);
  if (!token) return std::nullopt;
  purge_expired();
  int64_t current = now();
  std::lock_guard lock(table_->mutex);
  auto it = table_->sessions.find(*token);
  if (it == table_->sessions.end()) return std::nullopt;
  // Checked again because purging and lookup hold the lock separately, and time may pass between
  // them. A session ends at the very millisecond of expires_at.
  if (it->second.expires_at <= current) {
    table_->sessions.erase(it);
    return std::nullopt;
  }
  // Each successful read starts a full lifetime again; the caller gets a copy of the renewed
  // record.
  it->second.expires_at = current + kSessionLifetimeMs;
  return it->second;
}

void SessionStore::revoke_session(const std::optional<std::string_view>& token) {
  if (!token) return;
  std::lock_guard lock(table_->mutex);
  if (auto it = table_->sessions.find(*token); it != table_->sessions.end()) table_->sessions.erase(it);
}

void SessionStore::revoke_all() {
  std::lock_guard lock(table_->mutex);
  table_->sessions.clear();
}

// Scans the whole table, and runs for each new session and for each read that carries a token.
void SessionStore::purge_expired() {
  int64_t current = now();
  std::lock_guard lock(table_->mutex);
  std::erase_if(table_->sessions, [&](const auto& entry) { return entry.second.expires_at <= current; });
}

// May include sessions that have expired but are not purged yet.
size_t SessionStore::size() const {
  std::lock_guard lock(table_->mutex);
  return table_->sessions.size();
}

// The last cookie of the name wins, so a header with the values x and then y gives y. The value is
// taken as it stands, including any further "=".
std::optional<std::string> get_session_token(const std::optional<std::string_view>& cookie_header) {
  if (!cookie_header) return std::nullopt;
  std::optional<std::string> token;
  std::string_view rest = *cookie_header;
  while (true) {
    size_t semi = rest.find(';');
    std::string_view piece = util::trim(rest.substr(0, semi));
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      if (name == kSessionCookieName) {
        // A cookie name without "=" counts as an empty token, not as a missing one.
        token = eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return token;
}

// Max-Age is a fixed 43200 seconds (12 hours) while Expires follows kSessionLifetimeMs, so a
// change of lifetime must touch both.
std::string build_session_cookie(std::string_view token, int64_t now_ms) {
  return std::string(kSessionCookieName) + "=" + std::string(token) +
         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200; Expires=" +
         util::rfc2822_from_ms(now_ms + kSessionLifetimeMs);
}

std::string build_session_cookie(std::string_view token) { return build_session_cookie(token, util::now_ms()); }

// Browsers replace a cookie only when name and path agree, so the path must stay the same as in
// build_session_cookie.
std::string clear_session_cookie() {
  return std::string(kSessionCookieName) +
         "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
}

std::pair<std::string, std::string> create_password_record(std::string_view password) {
  // The 32-character hex text itself is the scrypt salt, not the 16 bytes behind it;
  // verify_password relies on this by passing the stored text unchanged.
  std::string salt = util::hex_encode(random_bytes(16));
  auto derived = scrypt(password, salt, kHashBytes);
  if (!derived) std::abort();  // fixed, valid parameters: scrypt cannot refuse them
  return {util::base64_encode(*derived), salt};
}

bool verify_password(std::string_view password, const std::optional<std::string>& hash,
                     const std::optional<std::string>& salt) {
  if (!hash || !salt) return false;
  // The stored length decides how many bytes are derived. A mismatch does not end the check: a
  // SHA-256 record of 64 hex digits is also valid base64 for 48 bytes, so it passes through here
  // before reaching its own test.
  if (auto stored = util::base64_decode(*hash); stored && stored->size() >= 10 && stored->size() <= 64) {
    auto derived = scrypt(password, *salt, stored->size());
    if (derived && constant_time_equals(*derived, *stored)) return true;
  }
  if (!is_hex64(*hash)) return false;
  // The second record form hashes the salt text followed by the password; the stored hex may be in
  // either case.
  std::string expected = sha256_hex(*salt + std::string(password));
  return constant_time_equals(expected, util::ascii_lower(*hash));
}

}  // namespace auth
