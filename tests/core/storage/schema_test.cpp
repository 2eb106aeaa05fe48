// Schema creation and migration on real files: column orders, the wildcard seed, idempotence
// and each older layout the migrations handle.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_db.h"
#include "core/storage/connection.h"
#include "core/storage/schema.h"

using testkit::TempDb;
using Names = std::vector<std::string>;

namespace {

// Flattens sqlite_master into one string, a line per object, so that two schemas can be compared
// with a plain string comparison. Sorting by name keeps the order of creation out of the result.
std::string schema_dump(const TempDb& db) {
  auto connection = db.raw();
  auto statement = connection.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  std::string out;
  while (*statement->step()) {
    // The sql column is NULL for the indexes SQLite makes itself for UNIQUE and PRIMARY KEY
    // constraints, so it is read as optional and shows as nothing after the name.
    storage::RowReader row(*statement);
    out += row.text(0) + " " + row.text(1) + " " + row.opt_text(2).value_or("") + "\n";
  }
  return out;
}

}  // namespace

// Comparing vectors checks order as well as presence. The order matters because a migrated file
// ends up with the same columns in different places (see the tests of older layouts below), so SQL
// that relies on column position would act differently on the two kinds of file.
TEST(Schema, FreshFileHasEveryTableInItsColumnOrder) {
  TempDb db;
  db.initialize();
  // session_id, source_ip and endpoint stand near the front here, while a migrated request_logs
  // has them after error.
  EXPECT_EQ(db.columns("request_logs"),
            (Names{"id", "timestamp", "session_id", "source_ip", "endpoint", "provider", "model",
                   "client_model", "stream", "latency_ms", "status_code", "input_tokens",
                   "output_tokens", "cached_tokens", "ttft_ms", "tpot_ms", "error", "error_source",
                   "api_key_id", "api_key_name", "api_key_value", "cache_read_tokens",
                   "cache_creation_tokens"}));
  EXPECT_EQ(db.columns("request_payloads"),
            (Names{"request_id", "prompt", "response", "client_request", "upstream_request",
                   "upstream_response", "client_response"}));
  EXPECT_EQ(db.columns("daily_metrics"),
            (Names{"date", "endpoint", "request_count", "total_input_tokens", "total_output_tokens",
                   "total_cached_tokens", "total_cache_read_tokens", "total_cache_creation_tokens",
                   "total_latency_ms"}));
  EXPECT_EQ(db.columns("api_keys"),
            (Names{"id", "name", "description", "key_hash", "key_ciphertext", "key_prefix",
                   "key_suffix", "is_wildcard", "enabled", "created_at", "updated_at",
                   "last_used_at", "request_count", "total_input_tokens", "total_output_tokens",
                   "allowed_endpoints", "max_concurrency"}));
  EXPECT_EQ(db.columns("api_key_audit_logs"),
            (Names{"id", "api_key_id", "api_key_name", "operation", "operator", "details",
                   "ip_address", "created_at"}));
  EXPECT_EQ(db.columns("gateway_events"),
            (Names{"id", "created_at", "type", "level", "source", "title", "message", "endpoint",
                   "ip_address", "api_key_id", "api_key_name", "api_key_value", "user_agent",
                   "mode", "details"}));
  EXPECT_EQ(db.columns("profiler_sessions"),
            (Names{"id", "session_id", "started_at", "ended_at", "turn_count",
                   "total_input_tokens", "total_output_tokens", "total_cache_read_tokens",
                   "total_cache_creation_tokens", "total_latency_ms"}));
  // client_kind follows model in a fresh file. In a file upgraded from the older layout it is the
  // last column instead.
  EXPECT_EQ(db.columns("profiler_records"),
            (Names{"id", "profiler_session_id", "log_id", "session_id", "turn_index", "timestamp",
                   "model", "client_kind", "client_model", "stream", "latency_ms", "ttft_ms",
                   "tpot_ms", "status_code", "input_tokens", "output_tokens", "cache_read_tokens",
                   "cache_creation_tokens", "error", "client_request", "client_response"}));

  // Each index is looked up by name, so a missing one gives 0 and is named in the failure. An
  // additional index that is not in this list would go unnoticed.
  for (const char* index :
       {"idx_gateway_events_created_at", "idx_gateway_events_type", "idx_gateway_events_level",
        "idx_profiler_records_session", "idx_profiler_sessions_started_at",
        "idx_daily_metrics_date_endpoint", "idx_api_keys_hash", "idx_request_logs_timestamp"}) {
    EXPECT_EQ(db.count(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") +
                       index + "'"),
              1)
        << index;
  }
}

TEST(Schema, FreshFileSeedsTheWildcardKeyAndRunsInWal) {
  TempDb db;
  db.initialize();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM api_keys"), 1);
  // In SQL, joining anything to NULL with || gives NULL, so this match also proves that none of
  // the joined columns is NULL. The last four fields read: is_wildcard 1, enabled 1, created_at
  // equal to updated_at 1, request_count 0.
  EXPECT_EQ(db.scalar("SELECT id || '|' || name || '|' || description || '|' || key_hash || '|' || "
                      "key_prefix || '|' || key_suffix || '|' || is_wildcard || '|' || enabled || "
                      "'|' || (created_at = updated_at) || '|' || request_count FROM api_keys"),
            "1|Wildcard|Default fallback key|*|WILD|KEY|1|1|1|0");
  // WAL mode is recorded in the database file itself, so it can be read back over a connection
  // other than the one that set it.
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");

  // Every connection handed out enforces foreign keys, waits 5 s for locks and syncs NORMAL.
  auto lease = storage::acquire_connection(db.path());
  ASSERT_TRUE(lease);
  // These three settings belong to a connection and are not stored in the file, so they have to be
  // read through the lease itself; another connection to the same file could report other values.
  // Naming std::pair in the first element fixes the type that the other braces convert to.
  for (auto [pragma, expected] : {std::pair{"PRAGMA foreign_keys", 1}, {"PRAGMA busy_timeout", 5000},
                                  {"PRAGMA synchronous", 1}}) {
    auto statement = (*lease)->prepare(pragma);
    ASSERT_TRUE(statement);
    ASSERT_TRUE(*statement->step());
    EXPECT_EQ(*statement->column_i64(0), expected) << pragma;
  }
}

// Returns only the permission bits, since st_mode also holds the file type. If stat fails, the
// zeroed struct makes the result 0, so the caller's comparison fails too instead of reading
// garbage.
unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(Schema, DatabaseFilesAreTheOwnersAlone) {
  // A new file and its write-ahead log and index are made 0600, whatever the umask allows.
  {
    TempDb db;
    // With a umask of 0 the system masks nothing, so the files show exactly the mode they were
    // created with. The umask belongs to the whole process, which is why the old value is put back
    // before the checks.
    const mode_t old_umask = ::umask(0);
    db.initialize();
    auto lease = storage::acquire_connection(db.path());  // keeps -wal and -shm in place
    ASSERT_TRUE(lease);
    // The committed write makes sure the log has content, so that all three files exist when their
    // modes are read.
    EXPECT_TRUE((*lease)->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    ::umask(old_umask);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(file_mode(db.path().string() + suffix), 0600u) << suffix;
    }
  }
  // An existing file: a mode others cannot read is kept; one anyone can read is tightened.
  struct Case {
    unsigned before;
    unsigned after;
  };
  // The bits for others decide. 0640 has none and keeps its group access, while 0604 and 0644 have
  // the read bit. Tightening goes straight to 0600 and drops group bits as well, so 0644 does not
  // become 0640.
  for (const Case c : {Case{0640, 0640}, Case{0600, 0600}, Case{0644, 0600}, Case{0666, 0600}, Case{0604, 0600}}) {
    TempDb db;
    db.initialize();
    // Any idle pooled connection would still have the file open while its mode changes. Dropping
    // them first makes the next initialize() resemble a new start on an existing file.
    storage::close_idle_connections();
    std::filesystem::permissions(db.path(), std::filesystem::perms(c.before));
    db.initialize();
    // The test framework prints the compared modes in decimal (0600 appears as 384), so the
    // starting mode is added in octal to tell which case failed.
    EXPECT_EQ(file_mode(db.path()), c.after) << std::oct << c.before;
  }
}

TEST(Schema, SecondInitializationChangesNothing) {
  TempDb db;
  db.initialize();
  const std::string before = schema_dump(db);
  // The schema dump holds no rows, so the keys are captured separately. A second seeded row or a
  // rewritten updated_at would change this string.
  const std::string keys_before = db.scalar("SELECT group_concat(id || ':' || updated_at) FROM api_keys");
  db.initialize();
  EXPECT_EQ(schema_dump(db), before);
  EXPECT_EQ(db.scalar("SELECT group_concat(id || ':' || updated_at) FROM api_keys"), keys_before);

  // A disabled wildcard still counts: no second one is seeded.
  db.exec("UPDATE api_keys SET enabled = 0");
  db.initialize();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM api_keys WHERE is_wildcard = 1"), 1);
}

// Starts from three tables that all lack later columns and checks that the existing ones keep
// their places while the missing ones follow them in a fixed order.
TEST(Schema, OldRequestLogsGetTheMissingColumnsAppendedInOrder) {
  TempDb db;
  // The inserted row names only the required columns. It is there to show what an existing row
  // reads in columns that are added afterwards.
  db.exec(
      "CREATE TABLE request_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER NOT NULL, "
      "provider TEXT NOT NULL, model TEXT NOT NULL, latency_ms INTEGER, status_code INTEGER, "
      "input_tokens INTEGER, output_tokens INTEGER, cached_tokens INTEGER, error TEXT);"
      "INSERT INTO request_logs (timestamp, provider, model) VALUES (1, 'p', 'm');"
      "CREATE TABLE request_payloads (request_id INTEGER PRIMARY KEY, prompt BLOB, response BLOB, "
      "FOREIGN KEY(request_id) REFERENCES request_logs(id) ON DELETE CASCADE);"
      "CREATE TABLE api_keys (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
      "key_hash TEXT NOT NULL UNIQUE, is_wildcard INTEGER DEFAULT 0, enabled INTEGER DEFAULT 1, "
      "created_at INTEGER NOT NULL);");
  db.initialize();
  // The first ten names are the old layout unchanged; the thirteen after them were added by the
  // migration, in an order of its own that differs from the fresh layout.
  EXPECT_EQ(db.columns("request_logs"),
            (Names{"id", "timestamp", "provider", "model", "latency_ms", "status_code",
                   "input_tokens", "output_tokens", "cached_tokens", "error", "client_model",
                   "session_id", "source_ip", "cache_read_tokens", "cache_creation_tokens",
                   "ttft_ms", "tpot_ms", "error_source", "stream", "endpoint", "api_key_id",
                   "api_key_name", "api_key_value"}));
  EXPECT_EQ(db.columns("request_payloads"),
            (Names{"request_id", "prompt", "response", "client_request", "upstream_request",
                   "upstream_response", "client_response"}));
  EXPECT_EQ(db.columns("api_keys"),
            (Names{"id", "name", "key_hash", "is_wildcard", "enabled", "created_at", "description",
                   "key_ciphertext", "key_prefix", "key_suffix", "updated_at", "last_used_at",
                   "request_count", "total_input_tokens", "total_output_tokens",
                   "allowed_endpoints", "max_concurrency"}));
  // The appended endpoint is nullable with its default, which the old row takes.
  EXPECT_EQ(db.scalar("SELECT \"notnull\" || '|' || dflt_value FROM pragma_table_info('request_logs') "
                      "WHERE name = 'endpoint'"),
            "0|'anthropic'");
  // stream is tested with IS NULL because it gets no default: joining its NULL directly would turn
  // the whole result into NULL. The old row thus reads endpoint 'anthropic', cache_read_tokens 0
  // and an unknown stream.
  EXPECT_EQ(db.scalar("SELECT endpoint || '|' || cache_read_tokens || '|' || (stream IS NULL) FROM request_logs"),
            "anthropic|0|1");
}

// A key on date alone allows one row a day, so it cannot hold separate totals for each endpoint.
// SQLite cannot alter a primary key in place, so these layouts need a new table with the rows
// copied over.
TEST(Schema, DailyMetricsKeyedByDateAloneIsRebuilt) {
  struct Case {
    const char* name;
    // SQL that both creates the old table and fills it.
    const char* old_layout;
    // Rows in date order joined by ';', with the fields in the order row_sql selects them.
    const char* expected_rows;
  };
  // In the first case the row (3, 30, 40, 500) becomes 3|30|40|0|0|0|500: the three cache totals
  // are filled with 0 ahead of the latency, and the endpoint becomes 'anthropic'. In the second, a
  // NULL endpoint or total gets the same defaults, while 'openai' and its cached total of 9 are
  // carried over.
  const Case cases[] = {
      {"without endpoint or cache columns",
       "CREATE TABLE daily_metrics (date TEXT PRIMARY KEY, request_count INTEGER DEFAULT 0, "
       "total_input_tokens INTEGER DEFAULT 0, total_output_tokens INTEGER DEFAULT 0, "
       "total_latency_ms INTEGER DEFAULT 0);"
       "INSERT INTO daily_metrics VALUES ('2025-01-01', 3, 30, 40, 500);"
       "INSERT INTO daily_metrics VALUES ('2025-01-02', 1, 1, 2, 3);",
       "2025-01-01|anthropic|3|30|40|0|0|0|500;2025-01-02|anthropic|1|1|2|0|0|0|3"},
      {"with a nullable endpoint and one cache column",
       "CREATE TABLE daily_metrics (date TEXT PRIMARY KEY, endpoint TEXT, request_count INTEGER, "
       "total_input_tokens INTEGER, total_output_tokens INTEGER, total_cached_tokens INTEGER, "
       "total_latency_ms INTEGER);"
       "INSERT INTO daily_metrics VALUES ('2025-01-01', NULL, 2, 5, 6, NULL, 7);"
       "INSERT INTO daily_metrics VALUES ('2025-01-02', 'openai', 1, 1, 1, 9, 1);"
       "INSERT INTO daily_metrics VALUES ('2025-01-03', '', 1, 1, 1, 1, 1);",
       // The empty endpoint stays empty until the next start (see below).
       "2025-01-01|anthropic|2|5|6|0|0|0|7;2025-01-02|openai|1|1|1|9|0|0|1;"
       "2025-01-03||1|1|1|1|0|0|1"},
  };
  // A NULL in any column would make that row's r NULL, and group_concat skips NULLs, so the row
  // would be missing from the result and the comparison would fail.
  const std::string row_sql =
      "SELECT group_concat(r, ';') FROM (SELECT date || '|' || endpoint || '|' || request_count || '|' || "
      "total_input_tokens || '|' || total_output_tokens || '|' || total_cached_tokens || '|' || "
      "total_cache_read_tokens || '|' || total_cache_creation_tokens || '|' || total_latency_ms AS r "
      "FROM daily_metrics ORDER BY date)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDb db;
    db.exec(c.old_layout);
    db.initialize();
    EXPECT_EQ(db.scalar(row_sql), c.expected_rows);
    // No table of this name may remain once the rebuild is done.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'daily_metrics_old'"), 0);
    // pk is a column's position within the primary key, counted from 1, and 0 for columns outside
    // it. The key must now cover both the date and the endpoint.
    EXPECT_EQ(db.scalar("SELECT group_concat(name) FROM pragma_table_info('daily_metrics') WHERE pk > 0 "
                        "ORDER BY pk"),
              "date,endpoint");
    EXPECT_EQ(db.columns("daily_metrics").size(), 9u);
    db.initialize();  // the second start fixes the empty endpoint left by the first
    // Only the disappearance of empty endpoints is checked here; the next test shows the value
    // that replaces them.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM daily_metrics WHERE endpoint = ''"), 0);
  }
}

// This key already has the right columns, so the table is kept and only its values and missing
// columns are mended. The column order tells the two paths apart: here the cache totals come after
// total_latency_ms, after a rebuild they come before it.
TEST(Schema, DailyMetricsKeyedByDateAndEndpointOnlyGetsEndpointsFilledIn) {
  TempDb db;
  // SQLite accepts NULL in a primary key column like this one, so old files can really hold the
  // first of these rows.
  db.exec(
      "CREATE TABLE daily_metrics (date TEXT, endpoint TEXT, request_count INTEGER DEFAULT 0, "
      "total_input_tokens INTEGER DEFAULT 0, total_output_tokens INTEGER DEFAULT 0, "
      "total_latency_ms INTEGER DEFAULT 0, PRIMARY KEY (date, endpoint));"
      "INSERT INTO daily_metrics VALUES ('2025-01-01', NULL, 1, 0, 0, 0);"
      "INSERT INTO daily_metrics VALUES ('2025-01-02', '', 1, 0, 0, 0);"
      "INSERT INTO daily_metrics VALUES ('2025-01-03', 'openai', 1, 0, 0, 0);");
  db.initialize();
  // NULL and empty endpoints both become 'anthropic' in a single start, and a named endpoint stays
  // as it was.
  EXPECT_EQ(db.scalar("SELECT group_concat(endpoint, ',') FROM (SELECT endpoint FROM daily_metrics ORDER BY date)"),
            "anthropic,anthropic,openai");
  // Missing cache totals are appended at the end rather than by a rebuild.
  EXPECT_EQ(db.columns("daily_metrics"),
            (Names{"date", "endpoint", "request_count", "total_input_tokens", "total_output_tokens",
                   "total_latency_ms", "total_cached_tokens", "total_cache_read_tokens",
                   "total_cache_creation_tokens"}));
}

TEST(Schema, FailedDailyMetricsRebuildLeavesTheOldTableIntact) {
  TempDb db;
  // No key at all, and two rows of one date: copying them under the key (date, endpoint)
  // fails half way through the rebuild.
  db.exec(
      "CREATE TABLE daily_metrics (date TEXT, request_count INTEGER, total_input_tokens INTEGER, "
      "total_output_tokens INTEGER, total_latency_ms INTEGER);"
      "INSERT INTO daily_metrics VALUES ('2025-01-01', 1, 2, 3, 4);"
      "INSERT INTO daily_metrics VALUES ('2025-01-01', 5, 6, 7, 8);");
  // Called directly so that the failure comes back as a value whose message can be examined.
  auto result = storage::initialize_database(db.path());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("UNIQUE constraint failed"), std::string::npos)
      << result.error().full_text();
  // The original five columns show that neither the new layout nor any added column survived the
  // failure.
  EXPECT_EQ(db.columns("daily_metrics"),
            (Names{"date", "request_count", "total_input_tokens", "total_output_tokens",
                   "total_latency_ms"}));
  // 1 + 5 = 6 means both rows are still there. Losing one would give 5 or 1, and copying them
  // twice would give 12.
  EXPECT_EQ(db.count("SELECT SUM(request_count) FROM daily_metrics"), 6);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'daily_metrics_old'"), 0);
}

TEST(Schema, IncompleteWildcardRowsAreBackFilled) {
  TempDb db;
  // key_hash is neither NOT NULL nor UNIQUE in this layout, which is what lets incomplete and
  // repeated wildcard rows exist at all.
  db.exec(
      "CREATE TABLE api_keys (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
      "key_hash TEXT, key_prefix TEXT, key_suffix TEXT, is_wildcard INTEGER DEFAULT 0, "
      "enabled INTEGER DEFAULT 1, created_at INTEGER NOT NULL, updated_at INTEGER);"
      "INSERT INTO api_keys (name, key_hash, is_wildcard, created_at) VALUES ('w1', NULL, 1, 100);"
      "INSERT INTO api_keys (name, key_hash, key_prefix, key_suffix, is_wildcard, created_at, updated_at) "
      "VALUES ('w2', '', 'PRE', 'SUF', 1, 200, 250);"
      "INSERT INTO api_keys (name, key_hash, is_wildcard, created_at) VALUES ('plain', NULL, 0, 300);");
  // The two wildcard rows would collide on the unique hash index once both get "*".
  auto result = storage::initialize_database(db.path());
  ASSERT_FALSE(result);
  // Removing one of the colliding rows is enough for the same file to initialize, so the failed
  // attempt did not leave it in a state that blocks a later start.
  db.exec("DELETE FROM api_keys WHERE name = 'w2'");
  db.initialize();
  // All four values were NULL in w1. The hash, prefix and suffix get the wildcard's fixed values,
  // and updated_at is taken from the row's own created_at, 100.
  EXPECT_EQ(db.scalar("SELECT key_hash || '|' || key_prefix || '|' || key_suffix || '|' || updated_at "
                      "FROM api_keys WHERE name = 'w1'"),
            "*|WILD|KEY|100");
  // scalar() gives SQL NULL as the text "NULL". An ordinary key without a hash is left alone, and
  // a unique index accepts it because NULLs do not collide.
  EXPECT_EQ(db.scalar("SELECT key_hash FROM api_keys WHERE name = 'plain'"), "NULL");
  // The mended row counts as the wildcard, so no default one is seeded beside it.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM api_keys WHERE is_wildcard = 1"), 1);

  // A separate file holds w2 alone, to show that back-filling replaces only what is absent: the
  // empty hash becomes "*", but PRE, SUF and the updated_at of 250 stay, the last not overwritten
  // by created_at (200).
  TempDb kept;
  kept.exec(
      "CREATE TABLE api_keys (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
      "key_hash TEXT, key_prefix TEXT, key_suffix TEXT, is_wildcard INTEGER DEFAULT 0, "
      "enabled INTEGER DEFAULT 1, created_at INTEGER NOT NULL, updated_at INTEGER);"
      "INSERT INTO api_keys (name, key_hash, key_prefix, key_suffix, is_wildcard, created_at, updated_at) "
      "VALUES ('w2', '', 'PRE', 'SUF', 1, 200, 250);");
  kept.initialize();
  EXPECT_EQ(kept.scalar("SELECT key_hash || '|' || key_prefix || '|' || key_suffix || '|' || updated_at "
                        "FROM api_keys"),
            "*|PRE|SUF|250");
}

TEST(Schema, OpenFailureNamesThePathAndChainsSqlitesError) {
  TempDb db;
  // SQLite creates a missing database file but not a missing folder, so opening this path has to
  // fail.
  const auto missing = db.dir() / "no-such-folder" / "gateway.db";
  auto result = storage::initialize_database(missing);
  ASSERT_FALSE(result);
  // This text differs from the one acquire_connection gives for the same kind of failure, "failed
  // to open db " and the path, so code that matches on messages must know which call failed.
  EXPECT_EQ(result.error().message, "打开数据库失败: " + missing.string());
  // Stops the test here if there are no causes, because front() on an empty container is
  // undefined.
  ASSERT_FALSE(result.error().causes.empty());
  EXPECT_EQ(result.error().causes.front(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(Schema, OlderProfilerRecordsGetClientKind) {
  TempDb db;
  // This layout has 20 columns in profiler_records and lacks only client_kind.
  db.exec(
      "CREATE TABLE profiler_sessions (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, "
      "started_at INTEGER NOT NULL, ended_at INTEGER, turn_count INTEGER NOT NULL DEFAULT 0, "
      "total_input_tokens INTEGER NOT NULL DEFAULT 0, total_output_tokens INTEGER NOT NULL DEFAULT 0, "
      "total_cache_read_tokens INTEGER NOT NULL DEFAULT 0, "
      "total_cache_creation_tokens INTEGER NOT NULL DEFAULT 0, total_latency_ms INTEGER);"
      "CREATE TABLE profiler_records (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "profiler_session_id TEXT NOT NULL, log_id INTEGER NOT NULL, session_id TEXT NOT NULL, "
      "turn_index INTEGER NOT NULL DEFAULT 0, timestamp INTEGER NOT NULL, model TEXT NOT NULL, "
      "client_model TEXT, stream INTEGER NOT NULL DEFAULT 0, latency_ms INTEGER, ttft_ms INTEGER, "
      "tpot_ms REAL, status_code INTEGER, input_tokens INTEGER, output_tokens INTEGER, "
      "cache_read_tokens INTEGER, cache_creation_tokens INTEGER, error TEXT, client_request BLOB, "
      "client_response BLOB, FOREIGN KEY(profiler_session_id) REFERENCES profiler_sessions(id) "
      "ON DELETE CASCADE);");
  db.initialize();
  const auto columns = db.columns("profiler_records");
  // 20 old columns and the added one make 21. The check is fatal because back() below needs a
  // non-empty list.
  ASSERT_EQ(columns.size(), 21u);
  EXPECT_EQ(columns.back(), "client_kind");
  // The index has to be created for a table that already existed too, not just along with a new
  // one.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_profiler_records_session'"), 1);
}
