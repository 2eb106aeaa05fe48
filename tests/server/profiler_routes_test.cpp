// Profiler switch and session routes through the real server.
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "core/observability/payload.h"
#include "core/profiler/profiler_store.h"
#include "core/util/json.h"

namespace {

using namespace admin_test;

TEST(ProfilerRoutes, SwitchStartsOffAndFlips) {
  TestGateway gw;
  EXPECT_EQ(get(gw, "/api/profiler/status").body, R"({"active":false})");
  EXPECT_EQ(post(gw, "/api/profiler/start").body, R"({"active":true})");
  EXPECT_EQ(post(gw, "/api/profiler/start").body, R"({"active":true})");
  // The second start above left this at 1, so starting twice does not stack, and the single stop
  // below is enough to switch the profiler off.
  EXPECT_EQ(gw.state().profiler_active->load(), 1u);
  EXPECT_EQ(get(gw, "/api/profiler/status").body, R"({"active":true})");
  EXPECT_EQ(post(gw, "/api/profiler/stop").body, R"({"active":false})");
  EXPECT_EQ(get(gw, "/api/profiler/status").body, R"({"active":false})");
}

// Seeds three sessions of one turn each straight into the gateway's database, without the profiler
// being switched on. GoogleTest builds a new fixture for each test, so what one test deletes is
// still there for the next.
class ProfilerSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      profiler::ProfilerTurnInput turn;
      turn.profiler_session_id = "ps-" + std::to_string(i);
      turn.session_id = "client-" + std::to_string(i);
      turn.log_id = 100 + i;
      // Gives 1000, 2000 and 3000, so "ps-2" is the newest session and "ps-0" comes last in the
      // list.
      turn.timestamp = 1000 * (i + 1);
      turn.model = "m";
      turn.client_kind = "cli";
      turn.input_tokens = 10;
      turn.output_tokens = 2;
      // Only "ps-0" gets a latency, a status and a request body; the other two leave them unset,
      // which the null check on "ps-1" relies on.
      if (i == 0) {
        turn.latency_ms = 50;
        turn.status_code = 200;
        turn.client_request = *observability::compress_payload(R"({"q":"hi"})");
      }
      auto appended = testkit::LogRows(db_path(gw)).append_profiler_turn(turn);
      // A fatal failure in SetUp keeps the test body from running, so no test works on a partly
      // seeded table.
      ASSERT_TRUE(appended) << appended.error().full_text();
      record_ids.push_back(*appended);
    }
  }

  // Returns the length of the page and, on request, the total the reply reports. If the reply is
  // not JSON it returns 0 and leaves *total as it was.
  size_t items(const std::string& query, int64_t* total = nullptr) {
    auto res = get(gw, "/api/profiler/sessions" + query);
    EXPECT_EQ(res.status, 200) << query << res.body;
    auto list = util::parse_json(res.body);
    if (!list) return 0;
    if (total) *total = list->at("total").get<int64_t>();
    return list->at("items").size();
  }

  TestGateway gw;
  std::vector<int64_t> record_ids;
};

TEST_F(ProfilerSessions, ListLimitsAndRefusals) {
  int64_t total = 0;
  EXPECT_EQ(items("", &total), 3u);
  EXPECT_EQ(total, 3);
  // A limit below 1 is raised to 1, neither refused nor taken as "no rows".
  EXPECT_EQ(items("?limit=0"), 1u);
  EXPECT_EQ(items("?limit=-5"), 1u);
  EXPECT_EQ(items("?limit=1000"), 3u);
  // %2B decodes to "+", so the value read is "+2", and a leading plus sign is accepted.
  EXPECT_EQ(items("?limit=%2B2"), 2u);
  // A negative offset acts as 0 and the unknown parameter is ignored: two of the three rows come
  // back.
  EXPECT_EQ(items("?offset=-3&limit=2&unknown=x"), 2u);
  // Past the end the page is empty, yet the total still counts all three sessions, since it does
  // not depend on paging.
  EXPECT_EQ(items("?offset=10", &total), 0u);
  EXPECT_EQ(total, 3);

  struct Refusal {
    std::string query;
    std::string body;
  };
  // Unlike out-of-range numbers, values that are not integers are refused, and so is a repeated
  // field even when both its values are valid.
  const Refusal refusals[] = {
      {"?limit=", "Failed to deserialize query string: limit: cannot parse integer from empty string"},
      {"?limit=ten", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"?offset=1.5", "Failed to deserialize query string: offset: invalid digit found in string"},
      {"?limit=1&limit=2", "Failed to deserialize query string: duplicate field `limit`"},
  };
  for (const auto& r : refusals) {
    auto res = get(gw, "/api/profiler/sessions" + r.query);
    EXPECT_EQ(res.status, 400) << r.query;
    EXPECT_EQ(res.body, r.body) << r.query;
  }

  // Newest start first, members in declaration order, unknowns as null.
  auto first = get(gw, "/api/profiler/sessions?limit=1&offset=2").body;
  // Offset 2 skips "ps-2" and "ps-1". The end is the turn's timestamp plus its latency: 1000 + 50
  // = 1050.
  EXPECT_EQ(first, R"({"total":3,"items":[{"id":"ps-0","sessionId":"client-0","startedAt":1000,"endedAt":1050,"turnCount":1,"totalInputTokens":10,"totalOutputTokens":2,)"
                       R"("totalCacheReadTokens":0,"totalCacheCreationTokens":0,"totalLatencyMs":50}]})")
      << first;
}

TEST_F(ProfilerSessions, DetailDeleteAndClear) {
  auto detail = get(gw, "/api/profiler/sessions/ps-0");
  EXPECT_EQ(detail.status, 200);
  // The ordered parser keeps members as they were sent, so the key comparisons below check order
  // as well as presence.
  auto parsed = util::parse_ordered_json(detail.body);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& [key, _] : parsed->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "startedAt", "endedAt", "turnCount", "totalInputTokens",
                                            "totalOutputTokens", "totalCacheReadTokens", "totalCacheCreationTokens",
                                            "totalLatencyMs", "records"}));
  const auto& record = parsed->at("records").at(0);
  std::vector<std::string> record_keys;
  for (const auto& [key, _] : record.items()) record_keys.push_back(key);
  EXPECT_EQ(record_keys,
            (std::vector<std::string>{"id", "profilerSessionId", "logId", "sessionId", "turnIndex", "timestamp", "model",
                                      "clientKind", "clientModel", "stream", "latencyMs", "ttftMs", "tpotMs",
                                      "statusCode", "inputTokens", "outputTokens", "cacheReadTokens",
                                      "cacheCreationTokens", "error", "clientRequest", "clientResponse"}));
  // Stored compressed by SetUp, the request comes back as the original text, a JSON string and not
  // a nested object.
  EXPECT_EQ(record.at("clientRequest"), R"({"q":"hi"})");
  EXPECT_EQ(record.at("clientResponse"), nullptr);
  // A session whose turn had no latency.
  EXPECT_EQ(util::parse_json(get(gw, "/api/profiler/sessions/ps-1").body)->at("totalLatencyMs"), nullptr);

  // The second path differs from a seeded id only in case, so ids must match exactly.
  for (const char* path : {"/api/profiler/sessions/nosuch", "/api/profiler/sessions/PS-0"}) {
    auto missing = get(gw, path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, R"({"error":"not found"})") << path;
  }

  auto deleted = del(gw, "/api/profiler/sessions/ps-0");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(deleted.header("content-type"));
  auto again = del(gw, "/api/profiler/sessions/ps-0");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"not found"})");
  EXPECT_EQ(count_sql(gw, "SELECT COUNT(*) FROM profiler_records WHERE profiler_session_id = 'ps-0'"), 0);

  // Two are left of the three seeded, as "ps-0" was deleted above.
  EXPECT_EQ(post(gw, "/api/profiler/sessions/clear").body, R"({"deleted":2})");
  EXPECT_EQ(count_sql(gw, "SELECT COUNT(*) FROM profiler_records"), 0);
  // Clearing an empty table reports 0, whereas deleting an absent session is a 404.
  EXPECT_EQ(post(gw, "/api/profiler/sessions/clear").body, R"({"deleted":0})");
}

}  // namespace
