// Event log storage: one insert per event, pages read with one row more than asked to learn
// whether another page follows.
#include "core/events/event_log.h"

#include <algorithm>
#include <vector>

#include "core/util/text.h"
#include "core/util/time.h"

namespace events {

namespace {

// Stores gateway events as rows and reads them back in pages. The path-based write opens a
// connection and takes its write lock, then hands over to the connection-based one, which relies
// on its caller for that turn. Listing builds its WHERE clause from the filters that apply and
// binds the values in the same order. Database errors come back inside the Result, so each step
// checks the one before it.
constexpr int64_t kMaxPage = 200;

bool is_blank(std::string_view text) { return util::trim(text).empty(); }

}  // namespace

util::Result<storage::PooledConnection> open_db(const std::filesystem::path& db_path) {
  return storage::acquire_connection(db_path);
}

util::Result<int64_t> record_event(const std::filesystem::path& db_path, const RecordEventInput& input) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  // Declared after db, so it is released before the connection handle is destroyed. It lasts until
  // the return, keeping the insert and the rowid lookup within one write turn.
  auto writing = db->lock_writes();
  return record_event_on(**db, input);
}

util::Result<int64_t> record_event_on(storage::Connection& connection, const RecordEventInput& input) {
  const int64_t created_at = input.created_at.value_or(util::now_ms());
  std::optional<std::string> details;
  if (input.details) details = util::dump_json(*input.details);
  // Only an absent level becomes "info"; an empty string is stored as given.
  const std::string_view level = input.level ? std::string_view(*input.level) : "info";

  auto statement = connection.prepare_cached(
      "INSERT INTO gateway_events (created_at, type, level, source, title, message, endpoint, "
      "ip_address, api_key_id, api_key_name, api_key_value, user_agent, mode, details) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  if (!statement) return std::move(statement).error();
  // Parameter n fills the nth column of the INSERT list, so a new column must be added to the
  // list, the placeholders and this chain together.
  statement->bind(1, created_at)
      .bind(2, input.type)
      .bind(3, level)
      .bind(4, input.source)
      .bind(5, input.title)
      .bind(6, input.message)
      .bind(7, input.endpoint)
      .bind(8, input.ip_address)
      .bind(9, input.api_key_id)
      .bind(10, input.api_key_name)
      .bind(11, input.api_key_value)
      .bind(12, input.user_agent)
      .bind(13, input.mode)
      .bind(14, details);
  if (auto ran = statement->run(); !ran) return std::move(ran).error();
  // Read straight after the insert, because a later insert on this connection would replace the
  // value.
  return connection.last_insert_rowid();
}

util::Result<EventsPage> list_events(const std::filesystem::path& db_path, int64_t limit,
                                     std::optional<int64_t> cursor,
                                     std::optional<std::string_view> level,
                                     std::optional<std::string_view> type) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  // A limit of 0 becomes 1 and 500 becomes 200. The lower bound also guarantees that a trimmed
  // page has a last event to take the cursor from.
  limit = std::clamp<int64_t>(limit, 1, kMaxPage);

  std::vector<std::string> conditions;
  const bool by_cursor = cursor && *cursor > 0;
  const bool by_level = level && !is_blank(*level);
  const bool by_type = type && !is_blank(*type);
  // Conditions hold fixed text and a placeholder; filter values reach SQLite only through bind.
  if (by_cursor) conditions.emplace_back("id < ?");
  if (by_level) conditions.emplace_back("level = ?");
  if (by_type) conditions.emplace_back("type = ?");
  std::string sql =
      "SELECT id, created_at, type, level, source, title, message, endpoint, ip_address, "
      "api_key_id, api_key_name, api_key_value, user_agent, mode, details FROM gateway_events";
  if (!conditions.empty()) {
    sql += " WHERE ";
    for (size_t i = 0; i < conditions.size(); ++i) {
      if (i > 0) sql += " AND ";
      sql += conditions[i];
    }
  }
  // Sorting by the same column the cursor compares keeps pages from overlapping, even when events
  // share a created_at.
  sql += " ORDER BY id DESC LIMIT ?";

  auto statement = (*db)->prepare(sql);
  if (!statement) return std::move(statement).error();
  // Placeholders are numbered by position, so this order must match the conditions. With level and
  // type but no cursor, level is 1, type is 2 and the limit is 3.
  int index = 1;
  if (by_cursor) statement->bind(index++, *cursor);
  if (by_level) statement->bind(index++, *level);
  if (by_type) statement->bind(index++, *type);
  statement->bind(index, limit + 1);

  EventsPage page;
  // Column numbers follow the SELECT list and start at 0, whereas bind positions start at 1.
  auto read = storage::for_each_row(*statement, [&](storage::RowReader& row) {
    GatewayEvent event;
    event.id = row.i64(0);
    event.created_at = row.i64(1);
    event.type = row.text(2);
    event.level = row.text(3);
    event.source = row.opt_text(4);
    event.title = row.opt_text(5);
    event.message = row.opt_text(6);
    event.endpoint = row.opt_text(7);
    event.ip_address = row.opt_text(8);
    event.api_key_id = row.opt_i64(9);
    event.api_key_name = row.opt_text(10);
    event.api_key_value = row.opt_text(11);
    event.user_agent = row.opt_text(12);
    event.mode = row.opt_text(13);
    std::optional<std::string> details = row.opt_text(14);
    if (details) {
      // Text that is not JSON is shown as a JSON string.
      auto parsed = util::parse_json(*details);
      event.details = parsed ? std::move(*parsed) : util::Json(std::move(*details));
    }
    page.events.push_back(std::move(event));
  });
  if (!read) return std::move(read).error();
  // With limit 2 and ids 9, 7, 4 read, 4 is dropped and the cursor becomes 7, so the next page
  // starts at 4. Without an extra row the cursor stays unset, which marks the last page.
  if (static_cast<int64_t>(page.events.size()) > limit) {
    page.events.resize(static_cast<size_t>(limit));
    page.next_cursor = page.events.back().id;
  }
  return page;
}

}  // namespace events
