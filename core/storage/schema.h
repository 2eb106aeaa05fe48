// The database schema: creation of every table and index, the column additions and table
// rebuild that bring a file written by an older release up to date, and the wildcard key seed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sqlite.h"
#include "core/util/result.h"

namespace storage {

// Runs once at start-up, before any listener: creates or migrates the schema on its own
// connection (WAL journal mode is set here and persists in the file) and seeds the wildcard
// gateway key when none exists. Safe to run again: an up-to-date file is left unchanged.
util::Result<void> initialize_database(const std::filesystem::path& db_path);

struct TableColumn {
  std::string name;
  int32_t primary_key_position = 0;  // 0 outside the primary key, else its 1-based place
};

// The columns of `table` in table order; empty when the table does not exist. The table name
// is a fixed identifier of this code, never outside input.
util::Result<std::vector<TableColumn>> table_columns(Connection& connection, std::string_view table);

}  // namespace storage
