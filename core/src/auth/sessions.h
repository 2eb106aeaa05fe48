// Web login: the in-memory session table, the `qora_session` cookie texts, and password
// records (scrypt, with the older SHA-256 form still accepted when checking). Nothing here is
// stored: a restart ends every login.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace auth {

inline constexpr std::string_view kSessionCookieName = "qora_session";
inline constexpr int64_t kSessionLifetimeMs = 43'200'000;  // 12 hours

struct SessionRecord {
  std::string token;
  std::string username;
  int64_t expires_at = 0;  // UTC milliseconds

  bool operator==(const SessionRecord&) const = default;
};

// Copies share one table, so every copy of the server state sees every login.
class SessionStore {
 public:
  // `now` returns UTC milliseconds; injectable so tests can move time.
  using Clock = int64_t (*)();
  explicit SessionStore(Clock now = nullptr);

  SessionRecord issue_session(const std::string& username);
  // The live session named by the Cookie header, its expiry slid to now + 12 hours.
  std::optional<SessionRecord> read_session(const std::optional<std::string_view>& cookie_header);
  void revoke_session(const std::optional<std::string_view>& token);
  void revoke_all();
  void purge_expired();
  size_t size() const;

 private:
  struct Table {
    mutable std::mutex mutex;
    std::map<std::string, SessionRecord, std::less<>> sessions;
  };
  int64_t now() const;

  Clock clock_;
  std::shared_ptr<Table> table_;
};

// The value of the last `qora_session` cookie in a Cookie header ("" for a bare name).
std::optional<std::string> get_session_token(const std::optional<std::string_view>& cookie_header);
// "qora_session={token}; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200; Expires={now+12h}".
std::string build_session_cookie(std::string_view token, int64_t now_ms);
std::string build_session_cookie(std::string_view token);
// The Set-Cookie text that makes the browser drop the cookie.
std::string clear_session_cookie();

// (passwordHash, passwordSalt) for a new password.
std::pair<std::string, std::string> create_password_record(std::string_view password);
// Whether `password` matches the stored record. Runs at most two scrypt evaluations at once
// process-wide (each takes 16 MiB); other callers wait their turn.
bool verify_password(std::string_view password, const std::optional<std::string>& hash,
                     const std::optional<std::string>& salt);
// Byte comparison whose time depends only on the lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace auth
