// Shared pieces of the proxy road tests: a whole gateway whose providers point at one fake
// upstream, model requests against it, and what a request leaves behind (its log row with
// bodies, the day's metrics, key usage, events, the in-flight and byte counters). Accounting
// of streamed replies may finish just after the client saw the end, so the readers that
// wait for it poll with a bound. Every reader first waits for the log writer to commit what
// was queued before it, as the admin API's reads do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/app_state.h"
#include "core/config/types.h"
#include "core/events/event_log.h"
#include "core/observability/log_query.h"
#include "core/observability/log_writer.h"
#include "core/storage/connection.h"
#include "support/fake_upstream.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/poll.h"
#include "support/test_gateway.h"
#include "core/util/json.h"

namespace proxy_test {

using namespace std::chrono_literals;
using testkit::fetch;
using testkit::FetchRequest;
using testkit::FetchResponse;
using testkit::UpstreamAnswer;
using testkit::wait_until;

// A recorded provider stream of streams/ beside these tests, for UpstreamAnswer::sse_file.
// The *_hello streams (anthropic, chat, responses) each say "Hel" + "lo" as model "m-test"
// and report 12 input and 7 output tokens, like the fake upstream's canned JSON replies.
inline std::filesystem::path stream_file(std::string_view name) {
  return testkit::fixture_path("streams/" + std::string(name) + ".sse");
}

// A provider of the fake upstream: `type` "anthropic", "openai" (Chat Completions for
// Anthropic clients) or "openai-responses".
inline config::ProviderConfig fake_provider(const testkit::FakeUpstream& fake, std::string id, std::string type,
                                            std::vector<std::string> models) {
  config::ProviderConfig p;
  p.id = std::move(id);
  p.label = p.id;
  p.base_url = fake.url(type == "anthropic" ? "" : "/v1");
  p.api_key = "sk-upstream";
  p.type = std::move(type);
  for (auto& m : models) p.models.push_back(config::ProviderModelConfig{m, std::nullopt, std::nullopt});
  if (!p.models.empty()) p.default_model = p.models.front().id;
  return p;
}

// One provider of each dialect on the fake; "replayed" is streamed upstream for clients that
// did not ask for a stream.
inline void chat_and_claude(config::GatewayConfig& c, const testkit::FakeUpstream& fake) {
  auto chat = fake_provider(fake, "chat", "openai", {"m-test", "replayed"});
  chat.models[1].non_stream_via_stream = true;
  c.providers.push_back(chat);
  c.providers.push_back(fake_provider(fake, "claude", "anthropic", {"claude-test"}));
}

// A one-message request in each client dialect.
inline util::Json chat_body(const char* model, bool stream = false) {
  return {{"model", model}, {"stream", stream}, {"messages", util::Json::array({{{"role", "user"}, {"content", "hi"}}})}};
}

inline util::Json anthropic_body(const char* model, bool stream = false) {
  return {{"model", model},
          {"max_tokens", 64},
          {"stream", stream},
          {"messages", util::Json::array({{{"role", "user"}, {"content", "hi"}}})}};
}

// A finished request as the database holds it.
struct Logged {
  observability::LogRecord row;
  std::optional<observability::LogPayload> payload;
};

inline std::vector<Logged> all_logs(const std::filesystem::path& db) {
  observability::flush_log_writes(db);
  std::vector<Logged> out;
  auto connection = storage::open_connection(db);
  if (!connection) return out;
  auto statement = connection->prepare("SELECT id FROM request_logs ORDER BY id");
  if (!statement) return out;
  std::vector<int64_t> ids;
  while (true) {
    auto step = statement->step();
    if (!step || !*step) break;
    ids.push_back(*statement->column_i64(0));
  }
  for (int64_t id : ids) {
    auto detail = observability::get_log_detail(db, id);
    if (detail && *detail) out.push_back(Logged{(*detail)->record, (*detail)->payload});
  }
  return out;
}

inline int64_t sql_number(const std::filesystem::path& db, const std::string& sql) {
  observability::flush_log_writes(db);
  auto connection = storage::open_connection(db);
  if (!connection) return -1;
  auto statement = connection->prepare(sql);
  if (!statement) return -1;
  auto step = statement->step();
  if (!step || !*step) return 0;
  auto value = statement->column_i64(0);
  return value ? *value : 0;
}

inline std::vector<std::string> event_types(const std::filesystem::path& db) {
  observability::flush_log_writes(db);
  std::vector<std::string> out;
  auto connection = storage::open_connection(db);
  if (!connection) return out;
  auto statement = connection->prepare("SELECT type FROM gateway_events ORDER BY id");
  if (!statement) return out;
  while (true) {
    auto step = statement->step();
    if (!step || !*step) break;
    out.push_back(*statement->column_text(0));
  }
  return out;
}

// The stored events of one type, oldest first.
inline std::vector<events::GatewayEvent> events_of_type(const std::filesystem::path& db, const std::string& type) {
  observability::flush_log_writes(db);
  auto page = events::list_events(db, 200, std::nullopt, std::nullopt, type);
  if (!page) return {};
  return {page->events.rbegin(), page->events.rend()};
}

// A gateway key's usage counters (api_keys row), or the day's totals of an endpoint.
struct UsageTotals {
  int64_t requests = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  bool operator==(const UsageTotals&) const = default;
};

inline UsageTotals key_usage(const std::filesystem::path& db, int64_t key_id) {
  const std::string where = " FROM api_keys WHERE id=" + std::to_string(key_id);
  return {sql_number(db, "SELECT request_count" + where), sql_number(db, "SELECT total_input_tokens" + where),
          sql_number(db, "SELECT total_output_tokens" + where)};
}

inline UsageTotals daily_totals(const std::filesystem::path& db, const std::string& endpoint) {
  const std::string where = " FROM daily_metrics WHERE endpoint='" + endpoint + "'";
  return {sql_number(db, "SELECT COALESCE(SUM(request_count),0)" + where),
          sql_number(db, "SELECT COALESCE(SUM(total_input_tokens),0)" + where),
          sql_number(db, "SELECT COALESCE(SUM(total_output_tokens),0)" + where)};
}

// The id of the wildcard key, which answers requests made without a key.
inline int64_t wildcard_key_id(const std::filesystem::path& db) {
  return sql_number(db, "SELECT id FROM api_keys WHERE is_wildcard=1 ORDER BY id LIMIT 1");
}

// True when no model request is counted as in flight anywhere: the total and every map.
inline bool activity_idle(const AppState& state) {
  auto empty = [](const auto& guarded) {
    std::lock_guard lock(guarded->mutex);
    return guarded->map.empty();
  };
  return state.active_requests->load() == 0 && empty(state.active_client_addresses) &&
         empty(state.active_client_sessions) && empty(state.active_requests_by_endpoint) &&
         empty(state.active_client_addresses_by_endpoint) && empty(state.active_client_sessions_by_endpoint) &&
         empty(state.active_requests_by_api_key);
}

class ProxyGateway {
 public:
  // `providers` receives the fake upstream and fills the configuration's providers (and
  // anything else a test needs).
  explicit ProxyGateway(std::function<void(config::GatewayConfig&, const testkit::FakeUpstream&)> adjust)
      : gw_([this, adjust](config::GatewayConfig& c) { adjust(c, fake_); }) {}

  testkit::FakeUpstream& fake() { return fake_; }
  testkit::TestGateway& gateway() { return gw_; }
  AppState& state() { return gw_.state(); }
  const std::filesystem::path& db() { return gw_.state().paths->db_path; }

  FetchResponse post(const std::string& path, const util::Json& body, std::vector<std::string> headers = {},
                     bool http2 = false) {
    return fetch(request(path, body, std::move(headers), http2));
  }

  // The request `post` sends, for callers that watch the body arrive (`on_chunk`).
  FetchRequest request(const std::string& path, const util::Json& body, std::vector<std::string> headers = {},
                       bool http2 = false) {
    headers.push_back("Content-Type: application/json");
    FetchRequest request{.url = gw_.url(path), .method = "POST", .body = util::dump_json(body),
                         .headers = std::move(headers)};
    request.http2_prior_knowledge = http2;
    return request;
  }

  // Waits until `n` rows exist and every one of them is completed (has a status).
  std::vector<Logged> completed_logs(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::vector<Logged> logs;
    wait_until(
        [&] {
          logs = all_logs(db());
          if (logs.size() < n) return false;
          for (const auto& l : logs) {
            if (!l.row.status_code) return false;
          }
          return true;
        },
        limit);
    return logs;
  }

  std::uint64_t in_flight() const { return gw_.state().active_requests->load(); }

  int64_t daily_requests(const std::string& endpoint) {
    return sql_number(db(), "SELECT COALESCE(SUM(request_count),0) FROM daily_metrics WHERE endpoint='" + endpoint + "'");
  }

 private:
  testkit::FakeUpstream fake_;  // outlives the gateway, whose client talks to it
  mutable testkit::TestGateway gw_;
};

}  // namespace proxy_test
