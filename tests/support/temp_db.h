// A database file in a fresh temporary folder, removed with the fixture; plus raw SQL
// helpers so tests can build old layouts and inspect what the code wrote.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/connection.h"
#include "core/storage/schema.h"
#include "core/storage/sqlite.h"
#include "support/temp_dir.h"

namespace testkit {

class TempDb {
 public:
  TempDb() : dir_("storage"), path_(dir_.path() / "gateway.db") {}
  // Pooled connections to the file are closed before the folder goes.
  ~TempDb() { storage::close_idle_connections(); }
  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Creates the schema; fails the test on error.
  void initialize() const {
    auto result = storage::initialize_database(path_);
    ASSERT_TRUE(result) << result.error().full_text();
  }

  // A raw connection for fixtures and checks (not from the pool).
  storage::Connection raw() const {
    auto opened = storage::open_connection(path_);
    EXPECT_TRUE(opened) << opened.error().full_text();
    return std::move(*opened);
  }

  void exec(const std::string& sql) const {
    auto connection = raw();
    auto result = connection.execute_batch(sql);
    ASSERT_TRUE(result) << sql << ": " << result.error().full_text();
  }

  // First column of the first row as text ("NULL" for NULL), for quick checks.
  std::string scalar(const std::string& sql) const {
    auto connection = raw();
    auto statement = connection.prepare(sql);
    if (!statement) return "ERROR: " + statement.error().full_text();
    auto row = statement->step();
    if (!row) return "ERROR: " + row.error().full_text();
    if (!*row) return "NO ROW";
    if (statement->column_class(0) == storage::StorageClass::Null) return "NULL";
    const auto* text = sqlite3_column_text(statement->handle(), 0);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }

  int64_t count(const std::string& sql) const { return std::stoll(scalar(sql)); }

  // Column names of `table` in order.
  std::vector<std::string> columns(const std::string& table) const {
    auto connection = raw();
    auto columns = storage::table_columns(connection, table);
    EXPECT_TRUE(columns) << columns.error().full_text();
    std::vector<std::string> names;
    for (const auto& column : *columns) names.push_back(column.name);
    return names;
  }

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace testkit
