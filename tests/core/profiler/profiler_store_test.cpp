// Profiler sessions on a real file: session aggregates, turn numbering by time, paging clamps,
// deletion, the rollback of a failed append and the JSON forms.
#include <gtest/gtest.h>

#include <limits>

#include "core/observability/payload.h"
#include "support/log_rows.h"
#include "support/temp_db.h"
#include "core/profiler/profiler_store.h"
#include "core/util/json.h"

using testkit::TempDb;

namespace {

// Runs profiler sessions through a temporary database: turns are appended through
// testkit::LogRows, then sessions are read, listed and deleted through the profiler functions. An
// append writes both the session's running totals and a record, and the two must succeed or fail
// together. Turn numbers follow the timestamps, not the order of insertion, so a late arrival can
// shift those of existing records. The fixture helpers build a turn, append it and read the
// session back, and they report failures without stopping the test.
class ProfilerStore : public ::testing::Test {
 protected:
  void SetUp() override { db.initialize(); }

  // The log id is set to the timestamp, which makes it easy to recognise in the JSON. The session
  // argument is the profiler session that groups turns; the plain session id stays "abc" whatever
  // is passed.
  profiler::ProfilerTurnInput turn(int64_t timestamp, std::optional<int64_t> latency,
                                   std::string session = "session_abc") {
    profiler::ProfilerTurnInput input;
    input.profiler_session_id = std::move(session);
    input.log_id = timestamp;
    input.session_id = "abc";
    input.timestamp = timestamp;
    input.model = "m";
    input.latency_ms = latency;
    input.input_tokens = 10;
    input.output_tokens = 5;
    return input;
  }
  // Returns -1 after recording a failure, since a helper with a return value cannot use the ASSERT
  // macros. Tests that expect a failure call LogRows directly.
  int64_t append(const profiler::ProfilerTurnInput& input) {
    auto id = testkit::LogRows(db.path()).append_profiler_turn(input);
    EXPECT_TRUE(id) << id.error().full_text();
    return id ? *id : -1;
  }
  // There are two levels to unwrap: the outer one says whether the read worked, the inner one
  // whether the session exists. If either is empty, the failure is recorded and an empty detail
  // returned.
  profiler::ProfilerSessionDetail detail(const std::string& id = "session_abc") {
    auto found = profiler::get_profiler_session_detail(db.path(), id);
    EXPECT_TRUE(found && found->has_value());
    return found && found->has_value() ? std::move(**found) : profiler::ProfilerSessionDetail{};
  }
  // "record id:turn index" in turn order.
  static std::string turns(const profiler::ProfilerSessionDetail& d) {
    std::string out;
    for (const auto& record : d.records) {
      if (!out.empty()) out += ",";
      out += std::to_string(record.id) + ":" + std::to_string(record.turn_index);
    }
    return out;
  }

  TempDb db;
};

}  // namespace

TEST_F(ProfilerStore, FirstTurnCreatesTheSession) {
  auto input = turn(1000, 250);
  input.client_kind = "claude-code";
  input.stream = true;
  input.tpot_ms = 12.5;
  input.cache_read_tokens = 3;
  // The input carries compressed bytes, while the record read back below holds the plain text, so
  // reading undoes the compression. The non-ASCII character checks that UTF-8 survives the round
  // trip.
  input.client_request = *observability::compress_payload("{\"q\":\"问\"}");
  const int64_t id = append(input);
  auto found = detail();
  const auto& session = found.session;
  EXPECT_EQ(session.session_id, "abc");
  EXPECT_EQ(session.started_at, 1000);
  // The end of a turn is its start plus its latency: 1000 + 250.
  EXPECT_EQ(session.ended_at, 1250);
  EXPECT_EQ(session.turn_count, 1);
  EXPECT_EQ(session.total_input_tokens, 10);
  EXPECT_EQ(session.total_cache_read_tokens, 3);
  // The session totals treat an absent count as 0, unlike the record, which keeps it absent.
  EXPECT_EQ(session.total_cache_creation_tokens, 0);
  EXPECT_EQ(session.total_latency_ms, 250);
  ASSERT_EQ(found.records.size(), 1u);
  const auto& record = found.records[0];
  EXPECT_EQ(record.id, id);
  EXPECT_EQ(record.turn_index, 0);
  EXPECT_EQ(record.client_request, "{\"q\":\"问\"}");
  EXPECT_FALSE(record.client_response);
  EXPECT_FALSE(record.cache_creation_tokens);  // absent counts stay NULL in the record

  util::OrderedJson json = record;
  // The id is 1 because this is the first record in a new database. Absent optionals print as null
  // and are not left out.
  EXPECT_EQ(util::dump_json(json),
            "{\"id\":1,\"profilerSessionId\":\"session_abc\",\"logId\":1000,\"sessionId\":\"abc\","
            "\"turnIndex\":0,\"timestamp\":1000,\"model\":\"m\",\"clientKind\":\"claude-code\","
            "\"clientModel\":null,\"stream\":true,\"latencyMs\":250,\"ttftMs\":null,\"tpotMs\":12.5,"
            "\"statusCode\":null,\"inputTokens\":10,\"outputTokens\":5,\"cacheReadTokens\":3,"
            "\"cacheCreationTokens\":null,\"error\":null,\"clientRequest\":\"{\\\"q\\\":\\\"问\\\"}\","
            "\"clientResponse\":null}");
  util::OrderedJson detail_json = found;
  const std::string text = util::dump_json(detail_json);
  // rfind with position 0 can match only at the start, so this is a prefix check. The session's
  // own members come first at the top level, followed by the records.
  EXPECT_EQ(text.rfind("{\"id\":\"session_abc\",\"sessionId\":\"abc\",\"startedAt\":1000,\"endedAt\":1250,"
                       "\"turnCount\":1,\"totalInputTokens\":10,\"totalOutputTokens\":5,"
                       "\"totalCacheReadTokens\":3,\"totalCacheCreationTokens\":0,\"totalLatencyMs\":250,"
                       "\"records\":[{",
                       0),
            0u)
      << text;
}

TEST_F(ProfilerStore, TurnsWithoutLatencyAndEarlierTurnsRenumber) {
  append(turn(5000, std::nullopt));
  auto first = detail();
  // With no latency known so far, the end and the total stay absent instead of becoming 5000 and
  // 0.
  EXPECT_FALSE(first.session.ended_at);
  EXPECT_FALSE(first.session.total_latency_ms);

  append(turn(6000, 100));  // id 2
  append(turn(7000, std::nullopt));  // id 3: leaves ended_at alone
  auto later = detail();
  // 6000 + 100 from the second turn. The third starts later, at 7000, but has no latency and so
  // does not move the end.
  EXPECT_EQ(later.session.ended_at, 6100);
  EXPECT_EQ(later.session.total_latency_ms, 100);
  EXPECT_EQ(turns(later), "1:0,2:1,3:2");

  // A turn stamped before the others lowers started_at and becomes turn 0; a turn with the same
  // time as another is ordered by record id.
  append(turn(4000, 50));  // id 4
  append(turn(6000, 1));   // id 5
  auto renumbered = detail();
  EXPECT_EQ(renumbered.session.started_at, 4000);
  EXPECT_EQ(renumbered.session.turn_count, 5);
  EXPECT_EQ(renumbered.session.total_input_tokens, 50);
  // By time the records are 4 (4000), 1 (5000), 2 and 5 (both 6000) and 3 (7000). Record 1 was
  // turn 0 before and is now turn 1.
  EXPECT_EQ(turns(renumbered), "4:0,1:1,2:2,5:3,3:4");

  // A latency that would run past the end of time saturates.
  append(turn(std::numeric_limits<int64_t>::max() - 5, 100));
  // The start is 5 below the largest value, so adding 100 would pass it by 95; the end stops at
  // the largest value.
  EXPECT_EQ(detail().session.ended_at, std::numeric_limits<int64_t>::max());
}

TEST_F(ProfilerStore, AFailedAppendLeavesNothingBehind) {
  append(turn(1000, 10));
  // Refuse record inserts, so the append fails after its session upsert has run.
  db.exec("CREATE TRIGGER refuse BEFORE INSERT ON profiler_records BEGIN SELECT RAISE(ABORT, 'injected'); END");
  testkit::LogRows rows(db.path());
  // This session exists already, so a half-finished append would show as two turns and an end of
  // 2010.
  auto failed = rows.append_profiler_turn(turn(2000, 10));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "injected");
  // Here the session itself would be new, so a half-finished append would leave a second row in
  // profiler_sessions.
  auto failed_new = rows.append_profiler_turn(turn(2000, 10, "session_new"));
  ASSERT_FALSE(failed_new);
  // Has to go before the append at the end, which would otherwise be refused as well.
  db.exec("DROP TRIGGER refuse");
  auto kept = detail();
  EXPECT_EQ(kept.session.turn_count, 1);
  EXPECT_EQ(kept.session.ended_at, 1010);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM profiler_sessions"), 1);
  // The connection went back clean: the next append works.
  append(turn(3000, 10));
  EXPECT_EQ(detail().session.turn_count, 2);
}

TEST_F(ProfilerStore, ListingClampsAndDeletionCascades) {
  // Creates s1 to s205 with rising start times, five more than the largest page, so that the upper
  // clamp shows. Listing returns the latest start first, which puts s205 at the top.
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
          "INSERT INTO profiler_sessions (id, session_id, started_at) SELECT 's' || i, 'x', i FROM n");
  struct Case {
    int64_t limit;
    int64_t offset;
    size_t items;
    const char* first;
  };
  // Limits are held between 1 and 200, and a negative offset counts as 0. An offset of 1 skips
  // s205 and starts at s204.
  for (const auto& c : {Case{0, 0, 1, "s205"}, Case{-3, 0, 1, "s205"}, Case{1000, 0, 200, "s205"},
                        Case{2, -5, 2, "s205"}, Case{2, 1, 2, "s204"}}) {
    auto page = profiler::list_profiler_sessions(db.path(), c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().full_text();
    // The total covers every stored session, whatever the page's limit and offset.
    EXPECT_EQ(page->total, 205);
    ASSERT_EQ(page->items.size(), c.items) << c.limit;
    EXPECT_EQ(page->items.front().id, c.first);
  }
  auto one = profiler::list_profiler_sessions(db.path(), 1, 0);
  util::OrderedJson json = *one;
  EXPECT_EQ(util::dump_json(json),
            "{\"total\":205,\"items\":[{\"id\":\"s205\",\"sessionId\":\"x\",\"startedAt\":205,\"endedAt\":null,"
            "\"turnCount\":0,\"totalInputTokens\":0,\"totalOutputTokens\":0,\"totalCacheReadTokens\":0,"
            "\"totalCacheCreationTokens\":0,\"totalLatencyMs\":null}]}");

  // Gives s1 its only record, the only one in the database, so that the count below shows whether
  // deleting the session took the record along.
  append(turn(1, 1, "s1"));
  auto deleted = profiler::delete_profiler_session(db.path(), "s1");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM profiler_records"), 0);
  // Deleting a session that is already gone succeeds and returns false; it is not an error.
  EXPECT_FALSE(*profiler::delete_profiler_session(db.path(), "s1"));
  auto absent = profiler::get_profiler_session_detail(db.path(), "s1");
  // A missing session is likewise a successful read with an empty value.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  auto cleared = profiler::clear_all_profiler_sessions(db.path());
  ASSERT_TRUE(cleared);
  // 205 sessions less the deleted s1. Clearing again succeeds with a count of 0.
  EXPECT_EQ(*cleared, 204u);
  EXPECT_EQ(*profiler::clear_all_profiler_sessions(db.path()), 0u);
}

TEST(ProfilerPayload, ReadingRules) {
  using profiler::Bytes;
  // An absent payload stays absent, while an empty one, stored raw or compressed, reads as an
  // empty string. Uncompressed text passes through as it is. The last bytes give nothing; 0xff
  // cannot occur in UTF-8.
  EXPECT_FALSE(profiler::decompress_payload_bytes(std::nullopt));
  EXPECT_EQ(profiler::decompress_payload_bytes(Bytes{}), "");
  EXPECT_EQ(profiler::decompress_payload_bytes(*observability::compress_payload("")), "");
  EXPECT_EQ(profiler::decompress_payload_bytes(Bytes{'h', 'i'}), "hi");
  EXPECT_FALSE(profiler::decompress_payload_bytes(Bytes{0xff, 0x00, 0x81}));
}
