// The gateway key store on the api_keys and api_key_audit_logs tables. Every statement stands
// on its own (no transactions): the audit rows and events of a change are written before the
// change itself, and a failure leaves what earlier statements wrote.
#include "core/api_keys/store.h"

#include "core/api_keys/key_table.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <variant>

#include "core/api_keys/crypto.h"
#include "core/events/gateway_events.h"
#include "core/util/base64.h"
#include "core/util/digest.h"
#include "core/util/json.h"
#include "core/util/text.h"
#include "core/util/time.h"

namespace api_keys {

namespace fs = std::filesystem;

namespace {

// 24 random bytes give exactly 32 URL-safe base64 characters.
constexpr size_t kKeyRandomBytes = 24;
// Lengths of the two visible ends of a masked key. They also decide what store_new_key writes to
// key_prefix and key_suffix, so a change affects new rows only; existing rows keep their stored
// ends.
constexpr size_t kPrefixChars = 6;
constexpr size_t kSuffixChars = 4;
// 9999-12-31T23:59:59.999Z: the last instant an RFC 3339 text (four-digit year) can hold.
constexpr int64_t kMaxTimestampMs = 253402300799999;

// Unicode scalar values in valid UTF-8: every byte that does not continue a sequence.
size_t char_count(std::string_view text) noexcept {
  // Continuation bytes have the top bits 10. "é" is C3 A9: C3 is counted and A9 is not, which
  // gives one character.
  size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

// Byte offset of the first `chars` characters of `text` (all of it when shorter).
size_t char_offset(std::string_view text, size_t chars) noexcept {
  // Stops at the first byte of the character after the wanted ones, so a cut never splits a
  // sequence. For "aéb" and 2 characters it passes a (byte 0) and é (bytes 1 and 2) and returns 3.
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == chars) return i;
    ++seen;
  }
  return text.size();
}

// Zero, negative and too large values count as no time at all, so a column holding 0 reads as
// absent and not as 1970.
std::optional<std::string> timestamp_from_ms(int64_t ms) {
  if (ms <= 0 || ms > kMaxTimestampMs) return std::nullopt;
  return util::rfc3339_from_ms(ms);
}

// The fraction is dropped before the range check, so 0.9 becomes 0 and gives nothing. The
// condition is written as a negated range because NaN fails both comparisons and is thereby
// rejected; the cast to int64_t is only defined for values inside the range.
std::optional<std::string> timestamp_from_real(double value) {
  const double truncated = std::trunc(value);
  if (!(truncated >= 1.0 && truncated <= static_cast<double>(kMaxTimestampMs))) return std::nullopt;
  return timestamp_from_ms(static_cast<int64_t>(truncated));
}

// An RFC 3339 text re-written in UTC, keeping digits below the millisecond where the
// nanosecond count can hold the instant.
std::optional<std::string> timestamp_from_rfc3339(std::string_view text) {
  // The parser decides whether the text is a timestamp at all; the digit loop below relies on that
  // and checks nothing but the digits.
  auto ms = util::parse_rfc3339_ms(text);
  if (!ms) return std::nullopt;
  // Fraction digits 4 to 9 (the parser keeps the first three).
  int64_t sub_ms_ns = 0;
  // "YYYY-MM-DDTHH:MM:SS" takes 19 characters, so a fraction's point is at index 19 and its fourth
  // digit at index 23. For ".1234567" the loop adds 400000 + 50000 + 6000 + 700 = 456700 ns to the
  // 123 ms already parsed. After the ninth digit the weight is 0 and further digits are ignored.
  if (text.size() > 19 && text[19] == '.') {
    int64_t weight = 100000;
    for (size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (i < 23 || weight == 0) continue;
      sub_ms_ns += (text[i] - '0') * weight;
      weight /= 10;
    }
  }
  // Bounds the instant so that ms * 1,000,000 plus up to 999,999 ns fits in int64_t. Instants
  // outside, before about 1677 or after 2262, are written with milliseconds only.
  constexpr int64_t kNsRangeMs = INT64_MAX / 1'000'000 - 1;
  if (sub_ms_ns != 0 && *ms > -kNsRangeMs && *ms < kNsRangeMs) {
    return util::rfc3339_from_ns(*ms * 1'000'000 + sub_ms_ns);
  }
  return util::rfc3339_from_ms(*ms);
}

// Tries the forms from strict to loose: RFC 3339, whole number of milliseconds, decimal number,
// and finally the trimmed text as it stands. A number that parses but is out of range gives
// nothing; it does not fall through to the raw text.
std::optional<std::string> timestamp_from_text(std::string_view stored) {
  // Declared outside the branch because `stored`, and later `text`, may point into it until the
  // function returns.
  std::string lossy;
  if (!util::is_valid_utf8(stored)) {
    lossy = util::utf8_lossy(stored);
    stored = lossy;
  }
  const std::string_view text = util::trim(stored);
  if (text.empty()) return std::nullopt;
  if (auto iso = timestamp_from_rfc3339(text)) return iso;
  if (auto integer = util::parse_decimal_i64(text)) return timestamp_from_ms(*integer);
  if (auto number = util::parse_decimal_f64(text)) return timestamp_from_real(*number);
  return std::string(text);
}

// The part of a key row that a change needs: the name for audit rows and events, and the flag that
// forbids some changes to the wildcard key.
struct KeyRow {
  int64_t id = 0;
  std::string name;
  bool is_wildcard = false;
};

// "SELECT id, name, is_wildcard FROM api_keys WHERE id = ?1"; nothing when no row has the id.
util::Result<std::optional<KeyRow>> read_key_row(storage::Connection& connection, int64_t id) {
  auto statement = connection.prepare("SELECT id, name, is_wildcard FROM api_keys WHERE id = ?1");
  if (!statement) return std::move(statement).error();
  statement->bind(1, id);
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return std::optional<KeyRow>();
  storage::RowReader row(*statement);
  KeyRow key{row.i64(0), row.text(1), row.flag(2)};
  if (auto status = row.status(); !status) return std::move(status).error();
  return std::optional<KeyRow>(std::move(key));
}

// Keeps the connection together with the row, so the statements of a change run on the connection
// that found the key. The row holds copies and does not depend on the finished SELECT.
struct ExistingKey {
  storage::PooledConnection db;
  KeyRow row;
};

// The connection and the row of key `id` ("API key not found" when there is none).
util::Result<ExistingKey> open_existing_key(const fs::path& db_path, int64_t id) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  auto key = read_key_row(**db, id);
  if (!key) return std::move(key).error();
  // Turns the empty result into an error, so callers can use the row without another check.
  if (!*key) return util::Error("API key not found");
  return ExistingKey{std::move(*db), std::move(**key)};
}

// An absent list becomes JSON null, which is how an audit row shows that a restriction was lifted.
util::Json endpoints_json(const std::optional<std::vector<std::string>>& endpoints) {
  return endpoints ? util::Json(*endpoints) : util::Json(nullptr);
}

// When the random source fails there is no fallback: the error ends the creation before the
// database is opened.
util::Result<std::string> generate_key_text() {
  auto random = util::random_bytes(kKeyRandomBytes);
  if (!random) return util::Error("failed to generate API key", {"secure random source failed"});
  return std::string(kKeyTextPrefix) + util::base64url_encode_nopad(*random);
}

}  // namespace

util::Result<storage::PooledConnection> open_db(const fs::path& db_path) {
  // The pool opens by the gateway's connection rule ("failed to open db {path}").
  return storage::acquire_connection(db_path);
}

// Creation and lookup both go through this function, and stored rows hold only its result for
// matching. Changing the digest or its text form would leave every stored key unmatched.
std::string hash_key(std::string_view key_text) { return util::sha256_hex(key_text); }

// Stars alone when neither end is stored; with one end missing, the other is still shown. "abcdef"
// and "wxyz" give "abcdef****wxyz".
std::string mask_key(std::optional<std::string_view> prefix, std::optional<std::string_view> suffix) {
  if (!prefix && !suffix) return "********";
  return fmt::format("{}****{}", prefix.value_or(""), suffix.value_or(""));
}

// Works on the full key text and counts characters, not bytes. For the 12 characters
// "abcdefghijkl" the head ends at 6 and the tail starts at 12 - 4 = 8, which gives
// "abcdef****ijkl".
std::string mask_revealed_key(std::string_view key_text) {
  const size_t total = char_count(key_text);
  const std::string_view head = key_text.substr(0, char_offset(key_text, kPrefixChars));
  const std::string_view tail =
      key_text.substr(char_offset(key_text, total > kSuffixChars ? total - kSuffixChars : 0));
  return fmt::format("{}****{}", head, tail);
}

// Checks a list given by a caller: entries are trimmed and duplicates dropped, keeping the first
// position, so [" a", "b", "a"] becomes ["a", "b"]. A blank entry is an error. An empty list gives
// the same as no list, meaning no restriction.
util::Result<std::optional<std::vector<std::string>>> normalize_allowed_endpoints(
    const std::optional<std::vector<std::string>>& endpoints) {
  if (!endpoints) return std::optional<std::vector<std::string>>();
  std::vector<std::string> kept;
  for (const auto& entry : *endpoints) {
    const std::string_view trimmed = util::trim(entry);
    if (trimmed.empty()) return util::Error("allowedEndpoints must not contain empty endpoint IDs");
    if (std::find(kept.begin(), kept.end(), trimmed) == kept.end()) kept.emplace_back(trimmed);
  }
  if (kept.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(kept));
}

// Reads a stored list back. Nothing is returned for an absent text, but also for text that is not
// JSON, not an array, or has an element that is not a string. decide calls it only with a text
// present and so takes an empty result as an unreadable policy.
std::optional<std::vector<std::string>> parse_allowed_endpoints(std::optional<std::string_view> stored) {
  if (!stored) return std::nullopt;
  auto parsed = util::parse_json(*stored);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& entry : *parsed) {
    auto text = util::as_string(entry);
    if (!text) return std::nullopt;
    const std::string_view trimmed = util::trim(*text);
    // Blank entries are skipped here, whereas normalize_allowed_endpoints rejects them.
    if (trimmed.empty()) continue;
    if (std::find(kept.begin(), kept.end(), trimmed) == kept.end()) kept.emplace_back(trimmed);
  }
  // A list with no usable entry, such as [] or [" "], gives nothing, not an empty vector, so
  // callers never see a list without entries.
  if (kept.empty()) return std::nullopt;
  return kept;
}

// SQLite lets each row of a column hold another storage class, so the conversion is chosen by the
// class of this value and not by the column's declared type. An absent result means no usable
// time; an error means the column could not be read.
util::Result<std::optional<std::string>> row_timestamp_to_iso(const storage::Statement& row, int column) {
  // Checked first because SQLite leaves reading a column outside the row's range undefined.
  if (column < 0 || column >= row.column_count()) {
    return util::make_error("column index {} out of range ({} columns)", column, row.column_count());
  }
  switch (row.column_class(column)) {
    case storage::StorageClass::Null:
    case storage::StorageClass::Blob:
      return std::optional<std::string>();
    case storage::StorageClass::Integer: {
      auto value = row.column_i64(column);
      if (!value) return std::move(value).error();
      return timestamp_from_ms(*value);
    }
    case storage::StorageClass::Float: {
      auto value = row.column_f64(column);
      if (!value) return std::move(value).error();
      return timestamp_from_real(*value);
    }
    case storage::StorageClass::Text: {
      auto value = row.column_text(column);
      if (!value) return std::move(value).error();
      return timestamp_from_text(*value);
    }
  }
  return std::optional<std::string>();
}

// Writes one audit row on the caller's connection. `key_id` is absent for a deleted key, and this
// statement always sets the operator column to NULL. The time is stored as RFC 3339 text, unlike
// the millisecond integers that api_keys gets.
util::Result<void> record_audit_log(storage::Connection& connection, std::optional<int64_t> key_id,
                                    std::optional<std::string_view> key_name,
                                    std::string_view operation,
                                    std::optional<std::string_view> details,
                                    std::optional<std::string_view> client_address) {
  auto statement = connection.prepare(
      "INSERT INTO api_key_audit_logs ( api_key_id, api_key_name, operation, operator, details, "
      "ip_address, created_at ) VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6)");
  if (!statement) return std::move(statement).error();
  statement->bind(1, key_id)
      .bind(2, key_name)
      .bind(3, operation)
      .bind(4, details)
      .bind(5, client_address)
      .bind(6, util::rfc3339_from_ns(util::now_ns()));
  return statement->run();
}

void record_management_event(const fs::path& db_path, events::KeyChange change, int64_t key_id,
                             std::string_view key_name, std::optional<std::string_view> client_address) {
  // Best effort: a lost event never fails the change.
  events::record_best_effort(db_path, events::key_changed(change, key_id, key_name, client_address));
}

namespace {
// Checks the input, then makes, hashes and encrypts the key before it opens the database, so a
// failure in any of these steps leaves no row behind. The row gets the hash for lookups and the
// ciphertext for reveal_api_key; the plain text leaves only in the result.
util::Result<CreateApiKeyResult> store_new_key(
    const fs::path& db_path, const fs::path& home_dir, std::string_view name,
    std::optional<std::string_view> description,
    const std::optional<std::vector<std::string>>& allowed_endpoints,
    std::optional<int64_t> max_concurrency, std::optional<std::string_view> client_address) {
  const std::string_view trimmed_name = util::trim(name);
  if (trimmed_name.empty()) return util::Error("Name is required");
  // The limit counts characters, so a name of 60 two-byte letters counts as 60 and not as 120.
  if (char_count(trimmed_name) > kMaxNameChars) return util::Error("Name too long (max 100 characters)");
  // Stays absent for a blank description too, so the column does not get an empty text. It is a
  // view into the caller's text.
  std::optional<std::string_view> trimmed_description;
  if (description) {
    const std::string_view trimmed = util::trim(*description);
    if (!trimmed.empty()) trimmed_description = trimmed;
  }
  if (trimmed_description && char_count(*trimmed_description) > kMaxDescriptionChars) {
    return util::Error("Description too long (max 500 characters)");
  }
  auto endpoints = normalize_allowed_endpoints(allowed_endpoints);
  if (!endpoints) return std::move(endpoints).error();
  std::optional<std::string> endpoints_text;
  if (*endpoints) endpoints_text = util::dump_json(endpoints_json(*endpoints));

  auto key_text = generate_key_text();
  if (!key_text) return std::move(key_text).error();
  const std::string key_hash = hash_key(*key_text);
  // Taken once, so created_at, updated_at (both bound as ?7) and the returned time agree.
  const int64_t created_at = util::now_ms();
  auto ciphertext = encrypt_secret(home_dir, *key_text);
  if (!ciphertext) return std::move(ciphertext).error();
  const std::string_view prefix = std::string_view(*key_text).substr(0, kPrefixChars);
  // The subtraction cannot wrap: the random part alone has 32 characters, so the last 4 always
  // exist and come from it.
  const std::string_view suffix = std::string_view(*key_text).substr(key_text->size() - kSuffixChars);

  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  int64_t id = 0;
  {
    auto insert = (*db)->prepare(
        "INSERT INTO api_keys ( name, description, key_hash, key_ciphertext, key_prefix, "
        "key_suffix, is_wildcard, enabled, created_at, updated_at, allowed_endpoints, "
        "max_concurrency ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, 1, ?7, ?7, ?8, ?9)");
    if (!insert) return std::move(insert).error();
    insert->bind(1, trimmed_name)
        .bind(2, trimmed_description)
        .bind(3, key_hash)
        .bind(4, *ciphertext)
        .bind(5, prefix)
        .bind(6, suffix)
        .bind(7, created_at)
        .bind(8, endpoints_text)
        .bind(9, max_concurrency);
    if (auto ran = insert->run(); !ran) return std::move(ran).error();
    // Must be read before the audit row is written: that INSERT runs on the same connection and
    // would replace the last row id with its own.
    id = (*db)->last_insert_rowid();
  }
  if (auto audit = record_audit_log(**db, id, trimmed_name, "create", std::nullopt, client_address); !audit) {
    return std::move(audit).error();
  }
  record_management_event(db_path, events::KeyChange::Created, id, trimmed_name, client_address);

  CreateApiKeyResult result;
  result.id = id;
  // `prefix` and `suffix` are views into this string, so it is moved out only after the INSERT
  // that used them has run.
  result.key = std::move(*key_text);
  result.name = std::string(trimmed_name);
  if (trimmed_description) result.description = std::string(*trimmed_description);
  result.created_at = util::rfc3339_from_ms(created_at);
  return result;
}
}  // namespace

// The wildcard key comes first, then the others from newest to oldest. A failure on any row
// returns the error and drops the items already read, so a caller never gets a partial list.
util::Result<std::vector<ApiKeyListItem>> list_api_keys(const fs::path& db_path) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  auto statement = (*db)->prepare(
      "SELECT id, name, description, key_prefix, key_suffix, is_wildcard, enabled, created_at, "
      "last_used_at, request_count, total_input_tokens, total_output_tokens, allowed_endpoints, "
      "max_concurrency FROM api_keys ORDER BY is_wildcard DESC, created_at DESC");
  if (!statement) return std::move(statement).error();
  std::vector<ApiKeyListItem> items;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) break;
    storage::RowReader row(*statement);
    ApiKeyListItem item;
    item.id = row.i64(0);
    item.name = row.text(1);
    item.description = row.opt_text(2);
    std::optional<std::string> prefix = row.opt_text(3);
    std::optional<std::string> suffix = row.opt_text(4);
    item.is_wildcard = row.flag(5);
    item.enabled = row.flag(6);
    // Counters that are NULL are reported as 0.
    item.request_count = row.opt_i64(9).value_or(0);
    item.total_input_tokens = row.opt_i64(10).value_or(0);
    item.total_output_tokens = row.opt_i64(11).value_or(0);
    std::optional<std::string> endpoints = row.opt_text(12);
    item.max_concurrency = row.opt_i64(13);
    if (auto status = row.status(); !status) return std::move(status).error();
    // Both time columns are converted straight from the statement, since the conversion needs the
    // storage class of the value. They have to be read before the next step moves to another row.
    auto created_at = row_timestamp_to_iso(*statement, 7);
    if (!created_at) return std::move(created_at).error();
    auto last_used_at = row_timestamp_to_iso(*statement, 8);
    if (!last_used_at) return std::move(last_used_at).error();
    item.created_at = std::move(*created_at);
    item.last_used_at = std::move(*last_used_at);
    // The wildcard key gets no masked text.
    if (!item.is_wildcard) item.masked_key = mask_key(prefix, suffix);
    item.allowed_endpoints = parse_allowed_endpoints(endpoints);
    items.push_back(std::move(item));
  }
  return items;
}

namespace {
// Applies only the settings that are given. For the list and the limit the outer optional says
// whether to change the setting, and the inner one holds the new value or, when absent, clears the
// column to NULL.
util::Result<void> store_key_settings(
    const fs::path& db_path, int64_t id, std::optional<bool> enabled,
    const std::optional<std::optional<std::vector<std::string>>>& allowed_endpoints,
    std::optional<std::optional<int64_t>> max_concurrency,
    std::optional<std::string_view> client_address) {
  auto key = open_existing_key(db_path, id);
  if (!key) return std::move(key).error();
  storage::PooledConnection& db = key->db;
  const KeyRow& row = key->row;

  using Value = std::variant<std::nullopt_t, int64_t, std::string>;
  // The two vectors grow together: the n-th "?" takes the n-th value. Only fixed column texts go
  // into the SQL; what the caller supplies is bound.
  std::vector<std::string_view> assignments;
  std::vector<Value> values;
  if (enabled) {
    assignments.push_back("enabled = ?");
    values.emplace_back(int64_t{*enabled ? 1 : 0});
  }
  if (allowed_endpoints) {
    // Returns before the first audit row or event of this call is written, as does the list check
    // below.
    if (row.is_wildcard) return util::Error("Cannot set endpoint restrictions on wildcard key");
    auto normalized = normalize_allowed_endpoints(*allowed_endpoints);
    if (!normalized) return std::move(normalized).error();
    const util::Json list = endpoints_json(*normalized);
    assignments.push_back("allowed_endpoints = ?");
    // NULL stands for no restriction. An empty list from the caller ends up here as well, since
    // normalizing turns it into an absent one.
    values.push_back(*normalized ? Value(util::dump_json(list)) : Value(std::nullopt));
    const std::string details = util::dump_json(util::Json{{"allowedEndpoints", list}});
    if (auto audit = record_audit_log(*db, row.id, row.name, "update_endpoints", details, client_address);
        !audit) {
      return audit;
    }
    record_management_event(db_path, events::KeyChange::EndpointsUpdated, row.id, row.name, client_address);
  }
  if (max_concurrency) {
    assignments.push_back("max_concurrency = ?");
    values.push_back(*max_concurrency ? Value(**max_concurrency) : Value(std::nullopt));
    const util::Json limit = *max_concurrency ? util::Json(**max_concurrency) : util::Json(nullptr);
    const std::string details = util::dump_json(util::Json{{"maxConcurrency", limit}});
    if (auto audit = record_audit_log(*db, row.id, row.name, "update_max_concurrency", details,
                                      client_address);
        !audit) {
      return audit;
    }
    record_management_event(db_path, events::KeyChange::MaxConcurrencyUpdated, row.id, row.name,
                            client_address);
  }
  // The blocks above write audit rows only for settings that were given, so nothing has been
  // written when this error is returned.
  if (assignments.empty()) {
    return util::Error("At least one of enabled, allowedEndpoints or maxConcurrency is required");
  }
  if (enabled) {
    const std::string_view operation = *enabled ? "enable" : "disable";
    if (auto audit = record_audit_log(*db, row.id, row.name, operation, std::nullopt, client_address);
        !audit) {
      return audit;
    }
    record_management_event(db_path, *enabled ? events::KeyChange::Enabled : events::KeyChange::Disabled, row.id,
                            row.name, client_address);
  }
  // Added after the emptiness check, which would otherwise always find an assignment.
  assignments.push_back("updated_at = ?");
  values.emplace_back(util::now_ms());
  // Belongs to the "?" of the WHERE clause and therefore has to be the last value.
  values.emplace_back(row.id);

  // With `enabled` true and a limit of 5 this builds "UPDATE api_keys SET enabled = ?,
  // max_concurrency = ?, updated_at = ? WHERE id = ?", and the values 1, 5, the current time and
  // the id go to parameters 1 to 4.
  std::string sql = "UPDATE api_keys SET ";
  for (size_t i = 0; i < assignments.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += assignments[i];
  }
  sql += " WHERE id = ?";
  auto update = db->prepare(sql);
  if (!update) return std::move(update).error();
  for (size_t i = 0; i < values.size(); ++i) {
    // The visit picks the bind overload for the type held, and SQLite counts parameters from 1.
    // `values` is declared before `update`, so its strings outlive the statement.
    std::visit([&](const auto& value) { update->bind(static_cast<int>(i + 1), value); }, values[i]);
  }
  return update->run();
}

// The row is read before it is deleted, because the audit row and the event still need the key's
// name afterwards.
util::Result<void> remove_stored_key(const fs::path& db_path, int64_t id,
                                     std::optional<std::string_view> client_address) {
  auto key = open_existing_key(db_path, id);
  if (!key) return std::move(key).error();
  storage::PooledConnection& db = key->db;
  const KeyRow& row = key->row;
  // Checked before the DELETE, so the wildcard row cannot be removed through this function.
  if (row.is_wildcard) return util::Error("Cannot delete wildcard key");
  {
    auto remove = db->prepare("DELETE FROM api_keys WHERE id = ?1");
    if (!remove) return std::move(remove).error();
    if (auto ran = remove->bind(1, row.id).run(); !ran) return ran;
  }
  // The key row is gone, so its audit row can no longer reference it.
  if (auto audit = record_audit_log(*db, std::nullopt, row.name, "delete", std::nullopt, client_address);
      !audit) {
    return audit;
  }
  record_management_event(db_path, events::KeyChange::Deleted, row.id, row.name, client_address);
  return util::ok();
}
}  // namespace

// Every change to a key is noted after its write, so cached key tables load the keys again.
util::Result<CreateApiKeyResult> create_api_key(
    const fs::path& db_path, const fs::path& home_dir, std::string_view name,
    std::optional<std::string_view> description,
    const std::optional<std::vector<std::string>>& allowed_endpoints,
    std::optional<int64_t> max_concurrency, std::optional<std::string_view> client_address) {
  auto created = store_new_key(db_path, home_dir, name, description, allowed_endpoints, max_concurrency,
                               client_address);
  // Runs on failure too: the INSERT may have gone through before the audit row failed, and the new
  // key has to reach the cached table in that case as well. By now the pooled connection used for
  // the change has been given back.
  note_keys_changed(db_path);
  return created;
}

util::Result<void> update_api_key_settings(
    const fs::path& db_path, int64_t id, std::optional<bool> enabled,
    const std::optional<std::optional<std::vector<std::string>>>& allowed_endpoints,
    std::optional<std::optional<int64_t>> max_concurrency,
    std::optional<std::string_view> client_address) {
  auto updated = store_key_settings(db_path, id, enabled, allowed_endpoints, max_concurrency, client_address);
  // The settings reach cached tables only through this reload. Without it a key just disabled
  // would still be accepted from memory.
  note_keys_changed(db_path);
  return updated;
}

util::Result<void> delete_api_key(const fs::path& db_path, int64_t id,
                                  std::optional<std::string_view> client_address) {
  auto removed = remove_stored_key(db_path, id, client_address);
  // Also needed when `removed` is an error: the row can be gone although its audit row failed, and
  // a table not loaded again would go on accepting the deleted key.
  note_keys_changed(db_path);
  return removed;
}

// Errors come only from the database. An unknown id, the wildcard key, a row without ciphertext
// and a text that cannot be decrypted all give an empty result, so a caller cannot tell these
// cases apart.
util::Result<std::optional<std::string>> reveal_api_key(const fs::path& db_path,
                                                         const fs::path& home_dir, int64_t id) {
  // Declared outside the block so that the text outlives the statement and the connection it was
  // read from.
  std::optional<std::string> ciphertext;
  {
    auto db = open_db(db_path);
    if (!db) return std::move(db).error();
    auto statement = (*db)->prepare("SELECT key_ciphertext, is_wildcard FROM api_keys WHERE id = ?1");
    if (!statement) return std::move(statement).error();
    statement->bind(1, id);
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return std::optional<std::string>();
    storage::RowReader row(*statement);
    ciphertext = row.opt_text(0);
    const bool is_wildcard = row.flag(1);
    if (auto status = row.status(); !status) return std::move(status).error();
    if (is_wildcard) return std::optional<std::string>();
  }
  // The connection is back in the pool before the key file is read.
  if (!ciphertext) return std::optional<std::string>();
  return decrypt_secret(home_dir, *ciphertext);
}

}  // namespace api_keys
