// Web login sessions: the in-memory table of live sessions shared by every handler (a restart
// ends every login), the session cookie's token lookup in a Cookie header, and the texts of
// the Set-Cookie headers that set and clear it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace auth {

inline constexpr std::string_view kSessionCookieName = "qora_session";
// A session lives this long after it is issued and after each successful read.
inline constexpr int64_t kSessionLifetimeMs = 43'200'000;
inline constexpr int64_t kSessionCookieMaxAgeSeconds = 43'200;
// Clears the session cookie in the browser.
inline constexpr std::string_view kClearSessionCookie =
    "qora_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT";

struct SessionRecord {
  std::string token;  // 43 URL-safe base64 characters; the cookie's value
  std::string username;
  int64_t expires_at = 0;  // UTC milliseconds

  bool operator==(const SessionRecord&) const = default;
};

// The shared session table. Copies share one table (the server's state hands a copy to every
// handler); the lock is held for one map operation at a time, never across a wait. Callers
// get copies of records.
class SessionStore {
 public:
  // Current UTC milliseconds; tests pass their own clock.
  using Clock = std::function<int64_t()>;

  SessionStore();
  explicit SessionStore(Clock clock);

  // Makes, stores and returns a new session for `username`, after purging expired ones.
  SessionRecord issue_session(std::string_view username);
  // The live session named by the Cookie header, its expiry slid to now + lifetime; nothing
  // when there is no token (no purge then) or no live session (an expired one is removed).
  std::optional<SessionRecord> read_session(std::optional<std::string_view> cookie_header);
  // Ends one session; nothing happens for none or an unknown token.
  void revoke_session(std::optional<std::string_view> token);
  void revoke_all();
  // Drops every session whose expiry is not later than now.
  void purge_expired();

  // Sessions held, expired ones not yet purged included.
  [[nodiscard]] size_t size() const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

// The value of the last "qora_session" cookie in a Cookie header (an empty value is returned
// as an empty token), or nothing.
std::optional<std::string> get_session_token(std::optional<std::string_view> cookie_header);

// The Set-Cookie text that sets the session cookie, expiring 12 hours after `now_ms`. With
// `secure` (set over HTTPS) it carries `Secure`, so the browser never sends it over plain HTTP.
std::string build_session_cookie(std::string_view token, int64_t now_ms, bool secure = false);
// The same, from the current time.
std::string build_session_cookie(std::string_view token, bool secure = false);
// The Set-Cookie text that clears the session cookie: kClearSessionCookie, with `Secure` when
// `secure`.
std::string clear_session_cookie(bool secure);

}  // namespace auth
