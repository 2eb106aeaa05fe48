// A fresh database and home folder per test, with readers of what the key code wrote: the
// events it recorded, its audit rows and raw column values.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/api_keys/store.h"
#include "core/events/event_log.h"
#include "support/temp_db.h"

namespace api_keys_test {

// One row of api_key_audit_logs. The optional fields are the columns that may be NULL.
struct AuditRow {
  std::optional<int64_t> key_id;
  std::optional<std::string> key_name;
  std::string operation;
  std::optional<std::string> details;
  std::optional<std::string> ip_address;
  std::string created_at;
};

class KeyFixture : public ::testing::Test {
 protected:
  void SetUp() override { db.initialize(); }

  const std::filesystem::path& db_path() const { return db.path(); }
  // Only a path: nothing here creates the folder, so a test can watch the key code do it.
  std::filesystem::path home() const { return db.dir() / "home"; }
  std::filesystem::path key_file() const { return home() / "encryption.key"; }

  // Every recorded event, oldest first.
  std::vector<events::GatewayEvent> all_events() const {
    // Reads a single page of at most 200 events, newest first, which is why the return below
    // reverses it. A test that records more would lose the oldest ones.
    auto page = events::list_events(db.path(), 200, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(page) << page.error().full_text();
    if (!page) return {};
    return {page->events.rbegin(), page->events.rend()};
  }

  std::vector<AuditRow> audit_rows() const {
    auto connection = db.raw();
    auto statement = connection.prepare(
        "SELECT api_key_id, api_key_name, operation, details, ip_address, created_at "
        "FROM api_key_audit_logs ORDER BY id");
    EXPECT_TRUE(statement);
    std::vector<AuditRow> rows;
    while (statement && *statement->step()) {
      storage::RowReader row(*statement);
      rows.push_back(AuditRow{row.opt_i64(0), row.opt_text(1), row.text(2), row.opt_text(3),
                              row.opt_text(4), row.text(5)});
      // Checked after all six columns are read, so a column that did not read as expected fails
      // the test.
      EXPECT_TRUE(row.ok());
    }
    return rows;
  }

  int64_t create(std::string_view name,
                 const std::optional<std::vector<std::string>>& endpoints = std::nullopt,
                 std::optional<int64_t> max_concurrency = std::nullopt) {
    // Goes through the real store, so it also leaves the store's own traces, such as the key file
    // in the home folder.
    auto created = api_keys::create_api_key(db_path(), home(), name, std::nullopt, endpoints,
                                            max_concurrency, std::nullopt);
    EXPECT_TRUE(created) << created.error().full_text();
    return created ? created->id : -1;
  }

  // The query selects an id, so the number that comes back is the wildcard row's id and not a
  // count.
  int64_t wildcard_id() const { return db.count("SELECT id FROM api_keys WHERE is_wildcard = 1"); }

  // GoogleTest builds a new fixture object for each test, so each gets its own database and
  // folder.
  testkit::TempDb db;
};

}  // namespace api_keys_test
