// Session table behind one mutex; tokens come from the secure random source.
#include "core/auth/session.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/util/base64.h"
#include "core/util/digest.h"
#include "core/util/text.h"
#include "core/util/time.h"

namespace auth {

namespace {

// 32 bytes become 43 characters without padding: ten groups of 3 bytes give 40, and the last 2
// bytes give 3 more.
constexpr size_t kTokenBytes = 32;

std::string new_token() {
  auto bytes = util::random_bytes(kTokenBytes);
  // There is no fallback source: a session token must never be guessable.
  if (!bytes) std::abort();
  return util::base64url_encode_nopad(*bytes);
}

}  // namespace

// Held by shared_ptr, so every copy of a store works on this one map and mutex. The methods here
// call the clock before they take the mutex, so a clock must bear calls from several threads at
// once.
struct SessionStore::Table {
  explicit Table(Clock c) : clock(std::move(c)) {}
  Clock clock;
  mutable std::mutex mutex;
  std::unordered_map<std::string, SessionRecord> sessions;
};

SessionStore::SessionStore() : SessionStore(Clock(&util::now_ms)) {}

SessionStore::SessionStore(Clock clock) : table_(std::make_shared<Table>(std::move(clock))) {}

SessionRecord SessionStore::issue_session(std::string_view username) {
  // Must finish before the lock below: it takes the same mutex, which is not recursive.
  purge_expired();
  SessionRecord record{new_token(), std::string(username), table_->clock() + kSessionLifetimeMs};
  std::lock_guard lock(table_->mutex);
  table_->sessions.insert_or_assign(record.token, record);
  return record;
}

std::optional<SessionRecord> SessionStore::read_session(std::optional<std::string_view> cookie_header) {
  const std::optional<std::string> token = get_session_token(cookie_header);
  if (!token) return std::nullopt;
  purge_expired();
  const int64_t now = table_->clock();
  std::lock_guard lock(table_->mutex);
  auto found = table_->sessions.find(*token);
  if (found == table_->sessions.end()) return std::nullopt;
  // The mutex was free between the purge and this lock, so a session can reach its expiry in
  // between. Equality counts as expired, as in the purge: a session issued at 0 can be read at
  // 43,199,999, which moves its expiry to 86,399,999, but not at 43,200,000.
  if (found->second.expires_at <= now) {
    table_->sessions.erase(found);
    return std::nullopt;
  }
  found->second.expires_at = now + kSessionLifetimeMs;
  return found->second;
}

void SessionStore::revoke_session(std::optional<std::string_view> token) {
  if (!token) return;
  std::lock_guard lock(table_->mutex);
  auto found = table_->sessions.find(std::string(*token));
  if (found != table_->sessions.end()) table_->sessions.erase(found);
}

void SessionStore::revoke_all() {
  std::lock_guard lock(table_->mutex);
  table_->sessions.clear();
}

void SessionStore::purge_expired() {
  const int64_t now = table_->clock();
  std::lock_guard lock(table_->mutex);
  std::erase_if(table_->sessions, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

size_t SessionStore::size() const {
  std::lock_guard lock(table_->mutex);
  return table_->sessions.size();
}

// For "a=1; qora_session=x; qora_session=y" the result is "y".
std::optional<std::string> get_session_token(std::optional<std::string_view> cookie_header) {
  if (!cookie_header) return std::nullopt;
  // A later cookie of the same name replaces an earlier one.
  std::optional<std::string> token;
  std::string_view rest = *cookie_header;
  while (true) {
    const size_t semicolon = rest.find(';');
    const std::string_view piece = util::trim(rest.substr(0, semicolon));
    if (!piece.empty()) {
      const size_t equals = piece.find('=');
      const std::string_view name = piece.substr(0, equals);
      if (name == kSessionCookieName) {
        // Only the first '=' splits, so a value may itself contain '='. A bare name without '='
        // counts as an empty token.
        token = equals == std::string_view::npos ? std::string() : std::string(piece.substr(equals + 1));
      }
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return token;
}

std::string build_session_cookie(std::string_view token, int64_t now_ms, bool secure) {
  // Max-Age is in seconds and Expires is derived from milliseconds. Both describe the same 12
  // hours, so the two lifetime constants must change together.
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Max-Age={}; Expires={}{}", kSessionCookieName,
                     token, kSessionCookieMaxAgeSeconds, util::rfc2822_from_ms(now_ms + kSessionLifetimeMs),
                     secure ? "; Secure" : "");
}

std::string build_session_cookie(std::string_view token, bool secure) {
  return build_session_cookie(token, util::now_ms(), secure);
}

std::string clear_session_cookie(bool secure) {
  std::string text(kClearSessionCookie);
  if (secure) text += "; Secure";
  return text;
}

}  // namespace auth
