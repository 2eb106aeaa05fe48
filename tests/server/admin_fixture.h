// Shared pieces of the admin route tests: requests against a test gateway, raw SQL on its
// database, log rows written through the log writer's operations, and a shell command's output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/observability/log_writer.h"
#include "core/observability/request_log.h"
#include "core/storage/connection.h"
#include "support/http_client.h"
#include "support/log_rows.h"
#include "support/test_gateway.h"

namespace admin_test {

using testkit::fetch;
using testkit::FetchResponse;
using testkit::TestGateway;

inline FetchResponse get(TestGateway& gw, const std::string& path, std::vector<std::string> headers = {}) {
  return fetch({.url = gw.url(path), .headers = std::move(headers)});
}

inline FetchResponse post(TestGateway& gw, const std::string& path, std::vector<std::string> headers = {}) {
  return fetch({.url = gw.url(path), .method = "POST", .body = std::string(), .headers = std::move(headers)});
}

inline FetchResponse post_json(TestGateway& gw, const std::string& path, const std::string& body,
                               std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  return fetch({.url = gw.url(path), .method = "POST", .body = body, .headers = std::move(headers)});
}

inline FetchResponse del(TestGateway& gw, const std::string& path) {
  return fetch({.url = gw.url(path), .method = "DELETE"});
}

inline const std::filesystem::path& db_path(TestGateway& gw) { return gw.state().paths->db_path; }

inline void exec_sql(TestGateway& gw, const std::string& sql) {
  auto connection = storage::open_connection(db_path(gw));
  ASSERT_TRUE(connection) << connection.error().full_text();
  auto ran = connection->execute_batch(sql);
  ASSERT_TRUE(ran) << sql << ": " << ran.error().full_text();
}

// Reads after the log writer has committed what was queued, as the admin API's reads do.
inline int64_t count_sql(TestGateway& gw, const std::string& sql) {
  observability::flush_log_writes(db_path(gw));
  auto connection = storage::open_connection(db_path(gw));
  EXPECT_TRUE(connection);
  auto statement = connection->prepare(sql);
  EXPECT_TRUE(statement) << sql;
  EXPECT_TRUE(*statement->step());
  return *statement->column_i64(0);
}

// The values of a new request-log row: provider "p", model "m", endpoint "anthropic" unless
// changed.
struct LogRow {
  observability::RequestLogInput input;
  explicit LogRow(int64_t timestamp) {
    input.timestamp = timestamp;
    input.endpoint = "anthropic";
    input.provider = "p";
    input.model = "m";
  }
  LogRow& endpoint(std::string value) {
    input.endpoint = std::move(value);
    return *this;
  }
  LogRow& session(std::string value) {
    input.session_id = std::move(value);
    return *this;
  }
  LogRow& address(std::string value) {
    input.source_ip = std::move(value);
    return *this;
  }
  LogRow& key(int64_t id, std::optional<std::string> stored_value = std::nullopt) {
    input.api_key_id = id;
    input.api_key_value = std::move(stored_value);
    return *this;
  }
};

// One request-log row, completed when `update` is given, with bodies when any is given.
inline int64_t add_log(TestGateway& gw, const observability::RequestLogInput& input,
                       const std::optional<observability::RequestLogUpdate>& update = std::nullopt,
                       std::optional<std::string> client_request = std::nullopt,
                       std::optional<std::string> client_response = std::nullopt) {
  testkit::LogRows rows(db_path(gw));
  auto id = rows.insert(input);
  EXPECT_TRUE(id) << id.error().full_text();
  if (update) {
    EXPECT_TRUE(rows.complete(*id, *update));
  }
  EXPECT_TRUE(rows.store_bodies(*id, {std::move(client_request), std::nullopt, std::nullopt, std::move(client_response)}));
  return *id;
}

inline int64_t add_log(TestGateway& gw, const LogRow& row,
                       const std::optional<observability::RequestLogUpdate>& update = std::nullopt,
                       std::optional<std::string> client_request = std::nullopt) {
  return add_log(gw, row.input, update, std::move(client_request));
}

// Standard output of a shell command, and its exit status.
struct CommandOutput {
  std::string out;
  int status = -1;
};

inline CommandOutput run_command(const std::string& command) {
  CommandOutput result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  result.status = ::pclose(pipe);
  return result;
}

}  // namespace admin_test
