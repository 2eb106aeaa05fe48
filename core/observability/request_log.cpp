// Request log writes: the row's statements on the connection the log writer holds, the
// bodies' compression, and the start-up ending of rows an earlier run left open.
#include "core/observability/request_log.h"

#include <array>

#include "core/observability/db.h"
#include "core/observability/payload.h"

namespace observability {

namespace {

// The outcome columns as finalize_request_log_on writes them, bound from `first` on.
void bind_outcome(storage::Statement& statement, int first, const RequestLogUpdate& update) {
  // Fills eleven consecutive parameters, so `first` = 12 covers ?12 to ?22 of the INSERT and
  // `first` = 2 covers ?2 to ?12 of the UPDATE. The order here must match the column order of both
  // statements; a new outcome column has to be added in all three places.
  statement.bind(first, update.latency_ms)
      .bind(first + 1, update.status_code)
      .bind(first + 2, update.input_tokens)
      .bind(first + 3, update.output_tokens)
      .bind(first + 4, update.cached_tokens)
      .bind(first + 5, update.cache_read_tokens)
      .bind(first + 6, update.cache_creation_tokens)
      .bind(first + 7, update.ttft_ms)
      .bind(first + 8, update.tpot_ms)
      .bind(first + 9, update.error)
      .bind(first + 10, update.error_source);
}

}  // namespace

util::Result<int64_t> insert_request_log_on(storage::Connection& connection, const RequestLogInput& input,
                                            const RequestLogUpdate* outcome) {
  // Every outcome column is given, absent ones as NULL, as the UPDATE would set them (some
  // columns default to 0).
  auto statement = outcome == nullptr
                       ? connection.prepare_cached(
                             "INSERT INTO request_logs (timestamp, session_id, source_ip, endpoint, provider, model, "
                             "client_model, stream, api_key_id, api_key_name, api_key_value) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
                       : connection.prepare_cached(
                             "INSERT INTO request_logs (timestamp, session_id, source_ip, endpoint, provider, model, "
                             "client_model, stream, api_key_id, api_key_name, api_key_value, latency_ms, "
                             "status_code, input_tokens, output_tokens, cached_tokens, cache_read_tokens, "
                             "cache_creation_tokens, ttft_ms, tpot_ms, error, error_source) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
                             "?18, ?19, ?20, ?21, ?22)");
  if (!statement) return std::move(statement).error();
  // Parameters are numbered, so binding the outcome before the input columns makes no difference.
  // The shorter statement has no ?12 and beyond, hence the check.
  if (outcome != nullptr) bind_outcome(*statement, 12, *outcome);
  statement->bind(1, input.timestamp)
      .bind(2, input.session_id)
      .bind(3, input.source_ip)
      .bind(4, input.endpoint)
      .bind(5, input.provider)
      .bind(6, input.model)
      .bind(7, input.client_model)
      .bind_bool(8, input.stream)
      .bind(9, input.api_key_id)
      .bind(10, input.api_key_name)
      .bind(11, input.api_key_value);
  if (auto ran = statement->run(); !ran) return std::move(ran).error();
  // SQLite keeps this id per connection, so it is the new row's only while no other insert has run
  // on the connection; the caller's hold on the write turn ensures that.
  return connection.last_insert_rowid();
}

// A NULL status_code is what marks a row as unfinished. Since the update sets it to 0, a second
// run does not match the same rows again. The same test would also match a live request's row that
// has no status yet, which is why this must run before requests are taken.
util::Result<int64_t> end_unfinished_requests(const std::filesystem::path& db_path) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  // Held until the function returns, so the update and the reading of its change count happen
  // within one write turn.
  auto writing = db->lock_writes();
  auto statement = (*db)->prepare(
      "UPDATE request_logs SET status_code = 0, error = 'gateway stopped before the request finished', "
      "error_source = 'gateway' WHERE status_code IS NULL");
  if (!statement) return std::move(statement).error();
  if (auto ran = statement->run(); !ran) return std::move(ran).error();
  // Counts the rows the UPDATE just matched, 0 when none were open; another write on this
  // connection in between would replace the figure.
  return (*db)->changes();
}

// Overwrites all eleven outcome columns without looking at their old values, so a second call
// replaces the first outcome entirely, and a field absent from `update` clears what was stored.
// This differs from the payload write below, which keeps stored bodies.
util::Result<void> finalize_request_log_on(storage::Connection& connection, int64_t id,
                                           const RequestLogUpdate& update) {
  auto statement = connection.prepare_cached(
      "UPDATE request_logs SET latency_ms = ?2, status_code = ?3, input_tokens = ?4, "
      "output_tokens = ?5, cached_tokens = ?6, cache_read_tokens = ?7, "
      "cache_creation_tokens = ?8, ttft_ms = ?9, tpot_ms = ?10, error = ?11, "
      "error_source = ?12 WHERE id = ?1");
  if (!statement) return std::move(statement).error();
  statement->bind(1, id);
  bind_outcome(*statement, 2, update);
  return statement->run();
}

util::Result<CompressedPayload> compress_request_payload(const std::optional<std::string>& client_request,
                                                         const std::optional<std::string>& upstream_request,
                                                         const std::optional<std::string>& upstream_response,
                                                         const std::optional<std::string>& client_response) {
  // This order fixes the meaning of each index in `bodies`, and write_request_payload_on relies on
  // it when it maps indexes to columns. Pointers are used so that the bodies, which can be large,
  // are not copied.
  const std::array<const std::optional<std::string>*, 4> texts = {
      &client_request, &upstream_request, &upstream_response, &client_response};
  CompressedPayload compressed;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Only an absent body is skipped. An empty string is still compressed and therefore counts as
    // present, so it will replace a stored body.
    if (!texts[i]->has_value()) continue;
    auto bytes = compress_payload(**texts[i]);
    // One failure drops the bodies already compressed, so the caller gets either the full set or
    // an error.
    if (!bytes) return std::move(bytes).error();
    compressed.bodies[i] = std::move(*bytes);
  }
  return compressed;
}

util::Result<void> write_request_payload_on(storage::Connection& connection, int64_t id,
                                            const CompressedPayload& payload) {
  // Without this return, a call with no bodies would insert a payload row holding only the request
  // id.
  if (payload.empty()) return util::ok();
  // The first call for a request inserts the row and later ones merge into it, as COALESCE picks
  // the new body unless it is NULL. If the row holds a client request and the call brings only a
  // client response, the client request stays and the response is filled in. The conflict clause
  // needs request_id to be unique in the table.
  auto statement = connection.prepare_cached(
      "INSERT INTO request_payloads (request_id, client_request, upstream_request, "
      "upstream_response, client_response) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(request_id) DO UPDATE SET "
      "client_request = COALESCE(excluded.client_request, request_payloads.client_request), "
      "upstream_request = COALESCE(excluded.upstream_request, request_payloads.upstream_request), "
      "upstream_response = COALESCE(excluded.upstream_response, request_payloads.upstream_response), "
      "client_response = COALESCE(excluded.client_response, request_payloads.client_response)");
  if (!statement) return std::move(statement).error();
  statement->bind(1, id);
  for (size_t i = 0; i < payload.bodies.size(); ++i) {
    // ?1 is the request id, so body 0 (client request) goes to ?2 and body 3 (client response) to
    // ?5.
    statement->bind_blob(static_cast<int>(i + 2), payload.bodies[i]);
  }
  return statement->run();
}

}  // namespace observability
