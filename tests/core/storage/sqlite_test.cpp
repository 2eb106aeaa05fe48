// The SQLite layer and the connection pool: typed reads, bind errors, the transaction guard,
// and when a pooled connection may (not) be reused.
#include <gtest/gtest.h>

#include "support/temp_db.h"
#include "core/storage/connection.h"
#include "core/storage/sqlite.h"

using testkit::TempDb;

TEST(Sqlite, TypedGettersRefuseAnotherStorageClassAndNameTheColumn) {
  TempDb db;
  auto connection = db.raw();
  auto statement = connection.prepare("SELECT 1 AS n, 'x' AS t, NULL AS z, 2.5 AS f, x'00ff' AS b");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(*statement->step());
  EXPECT_EQ(*statement->column_i64(0), 1);
  EXPECT_EQ(*statement->column_f64(0), 1.0);  // an integer reads as its float value
  EXPECT_EQ(*statement->column_text(1), "x");
  EXPECT_FALSE(statement->column_opt_i64(2)->has_value());
  EXPECT_EQ(**statement->column_opt_f64(3), 2.5);
  EXPECT_EQ(**statement->column_opt_blob(4), (storage::Bytes{0x00, 0xff}));

  auto text_as_int = statement->column_i64(1);
  ASSERT_FALSE(text_as_int);
  EXPECT_EQ(text_as_int.error().message, "Invalid column type TEXT at index: 1, name: t (expected INTEGER)");
  EXPECT_FALSE(statement->column_i64(2));      // NULL where a value is required
  EXPECT_FALSE(statement->column_opt_i64(3));  // REAL is not an integer
  EXPECT_FALSE(statement->column_opt_blob(1)); // TEXT is not a blob

  // The row reader keeps the first error and the text of the column that caused it.
  storage::RowReader row(*statement);
  EXPECT_EQ(row.i64(0), 1);
  EXPECT_EQ(row.i64(1), 0);
  EXPECT_EQ(row.text(1), "");  // after an error every getter gives a default
  ASSERT_FALSE(row.status());
  EXPECT_NE(row.status().error().message.find("name: t"), std::string::npos);
  // TEXT in a byte column reads as its bytes; NULL in a flag column reads as false.
  storage::RowReader lenient(*statement);
  EXPECT_EQ(*lenient.opt_bytes(1), (storage::Bytes{'x'}));
  EXPECT_FALSE(lenient.flag(2));
  EXPECT_TRUE(lenient.flag(0));
  EXPECT_TRUE(lenient.status());
}

TEST(Sqlite, BindErrorsSurfaceAtStepAndEmptyBlobsStayBlobs) {
  TempDb db;
  auto connection = db.raw();
  auto statement = connection.prepare("SELECT ?1");
  ASSERT_TRUE(statement);
  statement->bind(1, int64_t{1}).bind(5, "out of range");
  auto stepped = statement->step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().message, "column index out of range");
  ASSERT_FALSE(stepped.error().causes.empty());
  EXPECT_EQ(stepped.error().causes.front().rfind("Error code 25: ", 0), 0u);

  auto blob = connection.prepare("SELECT typeof(?1), length(?1)");
  blob->bind_blob(1, std::span<const uint8_t>());
  ASSERT_TRUE(*blob->step());
  EXPECT_EQ(*blob->column_text(0), "blob");
  EXPECT_EQ(*blob->column_i64(1), 0);
}

TEST(Sqlite, ConstraintErrorsCarryTheExtendedCode) {
  TempDb db;
  db.exec("CREATE TABLE t (x INTEGER NOT NULL)");
  auto connection = db.raw();
  auto result = connection.prepare("INSERT INTO t (x) VALUES (NULL)")->run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "NOT NULL constraint failed: t.x");
  EXPECT_EQ(result.error().causes.front().rfind("Error code 1299: ", 0), 0u);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  TempDb db;
  db.exec("CREATE TABLE t (x INTEGER)");
  auto connection = db.raw();
  {
    auto transaction = storage::Transaction::begin(connection, storage::Transaction::Mode::Immediate);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(connection.execute_batch("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(connection.in_transaction());
  }
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM t"), 0);
  {
    auto transaction = storage::Transaction::begin(connection);
    ASSERT_TRUE(connection.execute_batch("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(transaction->commit());
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM t"), 1);
}

TEST(ConnectionPool, ReusesAnIdleConnectionButNeverOneInsideATransaction) {
  TempDb db;
  db.initialize();
  sqlite3* first = nullptr;
  {
    auto lease = storage::acquire_connection(db.path());
    ASSERT_TRUE(lease);
    first = (*lease)->handle();
  }
  {
    auto lease = storage::acquire_connection(db.path());
    EXPECT_EQ((*lease)->handle(), first);
    // Two leases at once never share a connection.
    auto second = storage::acquire_connection(db.path());
    EXPECT_NE((*second)->handle(), first);
    // Left inside a transaction: closed instead of pooled, so the lock is released.
    ASSERT_TRUE((*second)->execute_batch("BEGIN IMMEDIATE; INSERT INTO gateway_events (created_at, type) VALUES (1, 't')"));
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM gateway_events"), 0);
  auto writer = storage::acquire_connection(db.path());
  EXPECT_TRUE((*writer)->execute_batch("BEGIN IMMEDIATE; COMMIT"));
}

TEST(ConnectionPool, NeverServesAConnectionToAReplacedFile) {
  TempDb db;
  db.initialize();
  {
    auto lease = storage::acquire_connection(db.path());
    ASSERT_TRUE((*lease)->execute_batch("INSERT INTO gateway_events (created_at, type) VALUES (1, 'old')"));
  }
  // The file (and its WAL) is removed behind the pool's back and a new database is made.
  std::filesystem::remove(db.path());
  std::filesystem::remove(db.path().string() + "-wal");
  std::filesystem::remove(db.path().string() + "-shm");
  db.initialize();
  auto lease = storage::acquire_connection(db.path());
  auto statement = (*lease)->prepare("SELECT COUNT(*) FROM gateway_events");
  ASSERT_TRUE(*statement->step());
  EXPECT_EQ(*statement->column_i64(0), 0);
}

TEST(ConnectionPool, OpenFailureReadsFailedToOpenDb) {
  TempDb db;
  const auto missing = db.dir() / "missing" / "x.db";
  auto lease = storage::acquire_connection(missing);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message, "failed to open db " + missing.string());
  EXPECT_EQ(lease.error().causes.front(), "unable to open database file");
}

TEST(Sqlite, CachedStatementsAreReusedResetAndNeverShared) {
  TempDb db;
  db.exec("CREATE TABLE t (x INTEGER)");
  auto connection = db.raw();
  sqlite3_stmt* first = nullptr;
  {
    auto insert = connection.prepare_cached("INSERT INTO t (x) VALUES (?1)");
    ASSERT_TRUE(insert);
    first = insert->handle();
    ASSERT_TRUE(insert->bind(1, int64_t{1}).run());
  }
  {
    // The same text gets the same compiled statement back, with its values cleared.
    auto again = connection.prepare_cached("INSERT INTO t (x) VALUES (?1)");
    EXPECT_EQ(again->handle(), first);
    ASSERT_TRUE(again->run());
    // While it is in use, the same text gets a statement of its own.
    auto nested = connection.prepare_cached("INSERT INTO t (x) VALUES (?1)");
    EXPECT_NE(nested->handle(), first);
    ASSERT_TRUE(nested->bind(1, int64_t{3}).run());
  }
  EXPECT_EQ(db.scalar("SELECT group_concat(COALESCE(x, 'null')) FROM t"), "1,null,3");

  // A read left half way is reset when its handle ends, so the connection holds no lock.
  {
    auto read = connection.prepare_cached("SELECT x FROM t");
    ASSERT_TRUE(*read->step());
    EXPECT_TRUE(connection.has_busy_statement());
  }
  EXPECT_FALSE(connection.has_busy_statement());
}

TEST(ConnectionPool, WritersCheckpointTheLogAtTheEndOfTheirTurn) {
  TempDb db;
  db.initialize();
  const auto fresh_size = std::filesystem::file_size(db.path());
  const std::string insert_sql =
      "INSERT INTO gateway_events (created_at, type, details) VALUES (1, 't', randomblob(3000))";
  // Commits alone leave the pages in the write-ahead log (well over the checkpoint point, below
  // the inline limit): the database file does not grow.
  {
    auto lease = storage::acquire_connection(db.path());
    ASSERT_TRUE(lease);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE((*lease)->execute_batch(insert_sql));
  }
  EXPECT_EQ(std::filesystem::file_size(db.path()), fresh_size);
  // The end of a writer's turn checkpoints them into the file.
  {
    auto lease = storage::acquire_connection(db.path());
    auto insert = (*lease)->prepare_cached(insert_sql);
    auto writing = lease->lock_writes();
    ASSERT_TRUE(insert->run());
  }
  EXPECT_GT(std::filesystem::file_size(db.path()), fresh_size + 300 * 3000);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM gateway_events"), 301);
}
