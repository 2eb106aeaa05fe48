// Client key resolution: two single-row lookups on one pooled connection (the wildcard row,
// then the presented key by its hash through the unique index), plus one event insert when
// the request is refused. Nothing is cached, so key changes apply to the next request.
#include "core/api_keys/resolve.h"

#include <algorithm>

#include "core/api_keys/store.h"
#include "core/events/gateway_events.h"
#include "core/util/json.h"
#include "core/util/text.h"

namespace api_keys {

namespace {

using Kind = ApiKeyAuthError::Kind;

// Digits of the presented key's hash put into an unrecognised-key event: enough to tell
// attempts apart, far too few to help guess a key.
constexpr size_t kHashPrefixDigits = 16;

// The message is copied because the view may point into a database error that ends with the
// caller's scope.
ApiKeyAuthError refusal(Kind kind, std::string_view message) {
  return ApiKeyAuthError{kind, std::string(message)};
}

// An empty result means there is no wildcard row, which is not an error. A disabled row is still
// returned; decide looks at its enabled flag.
util::Result<std::optional<KeyTableEntry>> read_wildcard(storage::Connection& connection) {
  auto statement = connection.prepare(
      "SELECT id, name, enabled, max_concurrency FROM api_keys WHERE is_wildcard = 1 LIMIT 1");
  if (!statement) return std::move(statement).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return std::optional<KeyTableEntry>();
  storage::RowReader row(*statement);
  // The query selects wildcard rows only, so is_wildcard is set to true without being read. The
  // endpoint list stays absent because decide applies none to a wildcard key.
  KeyTableEntry wildcard{row.i64(0), row.text(1), row.i64(2) != 0, true, std::nullopt, row.opt_i64(3)};
  // The reads above give bare values, so a failed read has to be asked for here, before the row is
  // used.
  if (auto status = row.status(); !status) return std::move(status).error();
  return std::optional<KeyTableEntry>(std::move(wildcard));
}

// Returns a disabled row as well, so that decide can refuse the key as disabled instead of
// treating it as unknown and falling back to the wildcard key.
util::Result<std::optional<KeyTableEntry>> read_key_by_hash(storage::Connection& connection,
                                                     const std::string& key_hash) {
  auto statement = connection.prepare(
      "SELECT id, name, enabled, is_wildcard, allowed_endpoints, max_concurrency FROM api_keys "
      "WHERE key_hash = ?1");
  if (!statement) return std::move(statement).error();
  statement->bind(1, key_hash);
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return std::optional<KeyTableEntry>();
  storage::RowReader row(*statement);
  KeyTableEntry key{row.i64(0), row.text(1), row.i64(2) != 0, row.i64(3) != 0, row.opt_text(4), row.opt_i64(5)};
  if (auto status = row.status(); !status) return std::move(status).error();
  return std::optional<KeyTableEntry>(std::move(key));
}

// Gives the event its own copy of the text, since a sink may keep the event longer than the
// request's buffers live. Absent stays absent.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// What every refusal event shares; the caller fills title, message, key and details.
struct RefusalEvents {
  // A reference and views only, so the object must not outlive the call to decide it is built for.
  const RefusalSink& sink;
  std::optional<std::string_view> endpoint;
  std::optional<std::string_view> client_address;
  std::optional<std::string_view> user_agent;

  // `key` is null when no stored key is involved (missing or unknown key); the event then carries
  // no key id or name.
  void record(std::string title, std::string message, const KeyTableEntry* key, util::Json details) const {
    events::Party party;
    party.endpoint = owned(endpoint);
    party.ip_address = owned(client_address);
    party.user_agent = owned(user_agent);
    if (key != nullptr) {
      party.api_key_id = key->id;
      party.api_key_name = key->name;
    }
    // Best effort: never changes the outcome.
    sink(events::key_refused(std::move(party), std::move(title), std::move(message), std::move(details)));
  }
};

// Id, name and limit come from the wildcard row, while `key` stays the text the client presented,
// even though it matched no stored key.
ResolvedApiKey from_wildcard(KeyTableEntry wildcard, std::string_view key) {
  return ResolvedApiKey{wildcard.id, std::move(wildcard.name), true, wildcard.max_concurrency,
                        std::string(key)};
}

// The decision shared by both lookups, from the wildcard row and the row of the key's hash.
ResolveResult decide(std::optional<KeyTableEntry> wildcard, std::optional<KeyTableEntry> found, std::string_view key,
                     const std::string& key_hash, const RefusalEvents& events) {
  const std::optional<std::string_view> endpoint = events.endpoint;
  const bool wildcard_open = wildcard && wildcard->enabled;

  // Without a key only the wildcard can answer. Both callers pass an empty `found` and an empty
  // hash in this case.
  if (key.empty()) {
    if (wildcard_open) return from_wildcard(std::move(*wildcard), "");
    events.record("API key missing", "Request rejected because no API key was provided", nullptr,
                  util::Json{{"reason", "missing"}});
    return refusal(Kind::Missing, kMissingKeyMessage);
  }

  // A matching row settles the request: a disabled or forbidden key is refused here and never
  // falls back to the wildcard key, even when that one is enabled.
  if (found) {
    if (!found->enabled) {
      events.record("API key disabled", fmt::format("Rejected disabled API key {}", found->name),
                    &*found, util::Json{{"reason", "disabled"}});
      return refusal(Kind::Disabled, kDisabledKeyMessage);
    }
    // The list counts only when the caller named an endpoint and the row has a list; no stored
    // list means no restriction. A wildcard row is exempt.
    if (endpoint && found->allowed_endpoints && !found->is_wildcard) {
      auto allowed = parse_allowed_endpoints(*found->allowed_endpoints);
      // A stored list that cannot be read refuses the key everywhere, without an event.
      if (!allowed) return refusal(Kind::Forbidden, kInvalidPolicyMessage);
      // Exact, case-sensitive comparison: a list of "openai" does not admit "OpenAI".
      if (std::find(allowed->begin(), allowed->end(), *endpoint) == allowed->end()) {
        events.record("API key endpoint forbidden",
                      fmt::format("API key {} is not allowed to access {}", found->name, *endpoint),
                      &*found, util::Json{{"reason", "forbidden"}});
        return refusal(Kind::Forbidden, kForbiddenEndpointMessage);
      }
    }
    // The result may still be marked as wildcard, when the wildcard row itself has a hash and the
    // client presented that key.
    return ResolvedApiKey{found->id, std::move(found->name), found->is_wildcard, found->max_concurrency,
                          std::string(key)};
  }

  if (wildcard_open) return from_wildcard(std::move(*wildcard), key);
  // The event gets the first 16 of the hash's 64 hex digits, never the presented key itself.
  events.record("Invalid API key", "Request rejected because the API key hash did not match", nullptr,
                util::Json{{"reason", "invalid"}, {"hashPrefix", key_hash.substr(0, kHashPrefixDigits)}});
  return refusal(Kind::Invalid, kInvalidKeyMessage);
}

}  // namespace

ResolveResult resolve_api_key(const std::filesystem::path& db_path,
                              std::optional<std::string_view> presented_key,
                              std::optional<std::string_view> endpoint,
                              std::optional<std::string_view> client_address,
                              std::optional<std::string_view> user_agent) {
  std::optional<KeyTableEntry> wildcard;
  std::optional<KeyTableEntry> found;
  // An absent key and one of white space only both become empty and count as missing. `key` is a
  // view into the caller's text.
  const std::string_view key = util::trim(presented_key.value_or(std::string_view()));
  std::string key_hash;
  {
    // The connection goes back to the pool before any event is written.
    auto db = open_db(db_path);
    if (!db) return refusal(Kind::Invalid, db.error().message);
    // Read even when a key is presented, because decide needs the wildcard row if the key's hash
    // matches nothing.
    auto read = read_wildcard(**db);
    if (!read) return refusal(Kind::Invalid, read.error().message);
    wildcard = std::move(*read);
    if (!key.empty()) {
      key_hash = hash_key(key);
      auto row = read_key_by_hash(**db, key_hash);
      if (!row) return refusal(Kind::Invalid, row.error().message);
      found = std::move(*row);
    }
  }
  // Captures db_path by reference, which holds because decide calls the sink before it returns.
  const RefusalSink sink = [&db_path](events::RecordEventInput event) { events::record_best_effort(db_path, event); };
  return decide(std::move(wildcard), std::move(found), key, key_hash,
                RefusalEvents{sink, endpoint, client_address, user_agent});
}

ResolveResult resolve_api_key_in(const KeyTable& table, std::optional<std::string_view> presented_key,
                                 std::optional<std::string_view> endpoint,
                                 std::optional<std::string_view> client_address,
                                 std::optional<std::string_view> user_agent, const RefusalSink& record_refusal) {
  // Trimmed and hashed exactly as in resolve_api_key; a difference here would make the two roads
  // disagree about the same key.
  const std::string_view key = util::trim(presented_key.value_or(std::string_view()));
  std::string key_hash;
  std::optional<KeyTableEntry> found;
  if (!key.empty()) {
    key_hash = hash_key(key);
    // The entry is copied, since the table is const and may be shared between requests, while
    // decide moves the name out of what it is given.
    if (auto it = table.by_hash.find(key_hash); it != table.by_hash.end()) found = it->second;
  }
  return decide(table.wildcard, std::move(found), key, key_hash,
                RefusalEvents{record_refusal, endpoint, client_address, user_agent});
}

}  // namespace api_keys
