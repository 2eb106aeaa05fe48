// Request log routes through the real server: the list and its filters, the detail with the
// masked key, the export archive opened with unzip, the retention clean-up and the clear.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>


#include "admin_fixture.h"
#include "core/api_keys/crypto.h"
#include "core/api_keys/store.h"
#include "core/auth/session.h"
#include "core/observability/daily_metrics.h"
#include "core/util/json.h"
#include "core/util/time.h"
#include "support/files.h"
#include "support/json_text.h"

namespace {

using namespace admin_test;
using namespace std::chrono_literals;

// 200 old rows without anything, then five rows that the filters tell apart (newest last).
class LogRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Timestamps 1001 to 1200, all older than the rows added below. They have no status, error,
    // key or bodies, so neither status filter matches them. With r1 to r4 the table holds 204
    // rows, the total expected by the tests.
    exec_sql(gw,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
             "INSERT INTO request_logs (timestamp, endpoint, provider, model) "
             "SELECT 1000 + i, 'anthropic', 'p', 'm' FROM n");
    const auto& home = gw.state().paths->home_dir;
    auto created = api_keys::create_api_key(db_path(gw), home, "k1", std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt);
    ASSERT_TRUE(created) << created.error().full_text();
    key_id = created->id;
    key_text = created->key;
    // Encrypted under the gateway's own home directory, so that the detail route can decrypt the
    // value and build a mask from it.
    auto sealed = api_keys::encrypt_secret(home, key_text);
    ASSERT_TRUE(sealed);
    stored_key = *sealed;

    // Three outcomes for the status filter: r1 succeeds with 200, r2 has status 500, and r3 has an
    // error text but no status code. Both r2 and r3 count as errors.
    observability::RequestLogUpdate ok;
    ok.status_code = 200;
    observability::RequestLogUpdate server_error;
    server_error.status_code = 500;
    observability::RequestLogUpdate failed;
    failed.error = "boom";
    r1 = add_log(gw, LogRow(10001).key(3), ok);
    r2 = add_log(gw, LogRow(10002).key(4), server_error);
    // The stored key value is text that cannot be decrypted, for the detail route's fallback.
    r3 = add_log(gw, LogRow(10003).key(7, "not-a-ciphertext"), failed);
    observability::RequestLogUpdate full;
    full.latency_ms = 120;
    full.status_code = 200;
    full.input_tokens = 10;
    full.output_tokens = 20;
    full.cached_tokens = 3;
    full.cache_read_tokens = 3;
    full.cache_creation_tokens = 1;
    full.ttft_ms = 40;
    full.tpot_ms = 2.5;
    observability::RequestLogInput row;
    row.timestamp = 10004;
    row.session_id = "sess-1";
    row.source_ip = "10.0.0.1";
    row.endpoint = "openai";
    row.provider = "prov";
    row.model = "gpt-x";
    row.client_model = "client-x";
    row.stream = true;
    row.api_key_id = key_id;
    row.api_key_name = "k1";
    row.api_key_value = stored_key;
    // The only row with bodies. For the other three add_log stores none, and their detail shows a
    // null payload. The response is not ASCII, so the exact comparisons also cover how such text
    // is written out.
    r4 = add_log(gw, row, full, R"({"q":1})", "答");
  }

  // The body of r4 as a list row, and as a detail object.
  std::string r4_row() const {
    // Doubled braces are literal braces to fmt. The encrypted value goes in without JSON escaping,
    // so the comparison relies on it holding no character that would need any.
    return fmt::format(
        R"({{"api_key_id":{},"api_key_name":"k1","api_key_value":"{}","cache_creation_tokens":1,)"
        R"("cache_read_tokens":3,"cached_tokens":3,"client_model":"client-x","endpoint":"openai","error":null,)"
        R"("error_source":null,"id":{},"input_tokens":10,"latency_ms":120,"model":"gpt-x","output_tokens":20,)"
        R"("provider":"prov","session_id":"sess-1","status_code":200,"stream":true,"timestamp":10004,"tpot_ms":2.5,)"
        R"("ttft_ms":40}})",
        key_id, stored_key, r4);
  }
  // Differs from the list row in three ways: the key value is null, a flag and a mask stand in for
  // it, and the bodies appear under "payload". There client_request is the stored text as a JSON
  // string, not a nested object. The export test expects the same object for its first record.
  std::string r4_detail() const {
    std::string mask = key_text.substr(0, 6) + "****" + key_text.substr(key_text.size() - 4);
    return fmt::format(
        R"({{"api_key_id":{},"api_key_name":"k1","api_key_value":null,"api_key_value_available":true,)"
        R"("api_key_value_masked":"{}","cache_creation_tokens":1,)"
        R"("cache_read_tokens":3,"cached_tokens":3,"client_model":"client-x","endpoint":"openai","error":null,)"
        R"("error_source":null,"id":{},"input_tokens":10,"latency_ms":120,"model":"gpt-x","output_tokens":20,)"
        R"("payload":{{"client_request":"{{\"q\":1}}","client_response":"答","upstream_request":null,)"
        R"("upstream_response":null}},)"
        R"("provider":"prov","session_id":"sess-1","status_code":200,"stream":true,"timestamp":10004,"tpot_ms":2.5,)"
        R"("ttft_ms":40}})",
        key_id, mask, r4);
  }

  TestGateway gw;
  int64_t key_id = 0;
  // The key as its owner would use it, needed here only to work out the mask.
  std::string key_text;
  // The same key encrypted, as kept in r4's row; list replies show it, while detail and export
  // must not.
  std::string stored_key;
  // Row ids in order of age, r4 being the newest.
  int64_t r1 = 0, r2 = 0, r3 = 0, r4 = 0;
};

// True when `text` has the form of `pattern`, where 'd' stands for any digit.
bool has_form(std::string_view text, std::string_view pattern) {
  // Equal lengths are required first, which also keeps the index into `pattern` within bounds
  // below.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters because std::isdigit is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

// A UTC time with "+00:00" and 0, 3, 6 or 9 fraction digits, written with `colon` and `dot`.
bool utc_time_form(std::string_view text, char colon, char dot) {
  // `colon` replaces the separators of the time and the zone only; the date keeps its dashes. With
  // '-' the pattern is dddd-dd-ddTdd-dd-dd, a form usable in a file name.
  const std::string time = fmt::format("dddd-dd-ddTdd{0}dd{0}dd", colon);
  const std::string zone = fmt::format("+00{}00", colon);
  for (std::string fraction : {"", "ddd", "dddddd", "ddddddddd"}) {
    // The separator is added only when digits follow, so a time without a fraction must not end in
    // a stray dot.
    if (!fraction.empty()) fraction.insert(0, 1, dot);
    if (has_form(text, time + fraction + zone)) return true;
  }
  return false;
}

// Keeps the order of the reply, so callers can check sorting as well as content.
std::vector<int64_t> ids_of(const util::Json& list) {
  std::vector<int64_t> ids;
  for (const auto& row : list.at("items")) ids.push_back(row.at("id").get<int64_t>());
  return ids;
}

TEST_F(LogRoutes, ListPagesAndFilters) {
  struct Case {
    std::string query;
    size_t items;
    int64_t total;
  };
  // `items` is the size of the page and `total` the number of matches before paging, so offset 300
  // gives 0 items and still 204. The limit defaults to 50 and is clamped to 1..200. In
  // "3,%204,x,-1,0" just 3 and " 4" count as ids, matching r1 and r2. An unknown status word is no
  // filter, and both `from` and `to` are inclusive.
  const Case cases[] = {
      {"", 50, 204},
      {"?limit=0", 1, 204},
      {"?limit=1000", 200, 204},
      {"?limit=abc", 50, 204},
      {"?offset=300", 0, 204},
      {"?apiKeys=3,%204,x,-1,0", 2, 2},
      {"?apiKeys=&apiKeyIds=7", 50, 204},  // apiKeys is present, so it decides: no id, no filter
      {"?apiKeyIds=7", 1, 1},
      {"?apiKey=4&apiKey=3", 1, 1},  // the last occurrence wins
      {"?status=failed", 50, 204},
      {"?status=error", 2, 2},
      {"?status=success", 2, 2},
      {"?endpoint=openai", 1, 1},
      {"?endpoint=", 50, 204},
      {"?provider=p&model=m&from=10001&to=10003", 3, 3},
  };
  for (const auto& c : cases) {
    auto res = get(gw, "/api/logs" + c.query);
    ASSERT_EQ(res.status, 200) << c.query;
    auto body = testkit::J(res.body);
    EXPECT_EQ(body.at("items").size(), c.items) << c.query;
    EXPECT_EQ(body.at("total"), c.total) << c.query;
  }
  // Newest first; a negative offset is the first page.
  EXPECT_EQ(ids_of(testkit::J(get(gw, "/api/logs?limit=3&offset=-5").body)), (std::vector<int64_t>{r4, r3, r2}));
  EXPECT_EQ(ids_of(testkit::J(get(gw, "/api/logs?status=error").body)), (std::vector<int64_t>{r3, r2}));

  // The row as stored, key value encrypted, keys in ascending order.
  auto one = get(gw, "/api/logs?apiKeyIds=" + std::to_string(key_id));
  EXPECT_EQ(one.body, R"({"items":[)" + r4_row() + R"(],"total":1})");
  EXPECT_EQ(one.header("content-type"), "application/json");
  EXPECT_EQ(one.header("cache-control"), testkit::kNoStore);
}

TEST_F(LogRoutes, DetailMasksTheKey) {
  auto detail = get(gw, "/api/logs/" + std::to_string(r4));
  EXPECT_EQ(detail.status, 200);
  EXPECT_EQ(detail.body, r4_detail());
  // Guards against the encrypted value showing up anywhere in the reply, not just in its own
  // field.
  EXPECT_EQ(detail.body.find(stored_key), std::string::npos);

  // No key value, or one that does not decrypt: not available, no mask; no bodies: null.
  for (int64_t id : {r1, r3}) {
    auto other = testkit::J(get(gw, "/api/logs/" + std::to_string(id)).body);
    EXPECT_EQ(other.at("api_key_value"), nullptr);
    EXPECT_EQ(other.at("api_key_value_available"), false);
    EXPECT_EQ(other.at("api_key_value_masked"), nullptr);
    EXPECT_EQ(other.at("payload"), nullptr);
  }

  auto missing = get(gw, "/api/logs/999999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Not found"})");
  // An id that is not a number is refused while the path is read, with 400 and plain text, whereas
  // an unknown number gets a JSON 404.
  auto word = get(gw, "/api/logs/abc");
  EXPECT_EQ(word.status, 400);
  EXPECT_EQ(word.body, "Invalid URL: Cannot parse `abc` to a `i64`");
}

// An export downloaded and opened with unzip.
struct Export {
  // Filled in whatever the outcome; the other members stay empty unless the status is 200.
  FetchResponse reply;
  std::string listing;  // unzip -v
  // The exact text of logs.json, kept beside the parsed form because key order and position can
  // only be checked on the text.
  std::string document;
  util::Json json;
};

// Posts the export request, saves the reply as a file and reads it back with the unzip tool, so
// the archive is judged by an independent reader. A refused export returns early for the caller to
// check.
Export run_export(TestGateway& gw, const std::string& body) {
  Export out;
  out.reply = post_json(gw, "/api/logs/export", body);
  if (out.reply.status != 200) return out;
  // Overwritten by each run. It must not go into the data folder, since the export test ends by
  // accepting only names starting with "gateway.db" there.
  const auto file = gw.home() / "download.zip";
  testkit::write_file(file, out.reply.body);
  // Tests the entry's checksum without extracting it; a non-zero exit status means a damaged
  // archive.
  auto test = run_command("unzip -tq '" + file.string() + "' 2>&1");
  EXPECT_EQ(test.status, 0) << test.out;
  out.listing = run_command("unzip -v '" + file.string() + "'").out;
  out.document = run_command("unzip -p '" + file.string() + "' logs.json").out;
  out.json = testkit::J(out.document);
  return out;
}

TEST_F(LogRoutes, ExportArchive) {
  auto all = run_export(gw, "{}");
  ASSERT_EQ(all.reply.status, 200) << all.reply.body;
  EXPECT_EQ(all.reply.header("content-type"), "application/zip");
  const std::string disposition = all.reply.header("content-disposition").value_or("");
  const std::string prefix = "attachment; filename=\"qora-logs-";
  const std::string suffix = ".zip\"";
  ASSERT_TRUE(disposition.starts_with(prefix) && disposition.ends_with(suffix)) << disposition;
  // What lies between prefix and suffix must be the export time, with dashes in place of both the
  // colons and the fraction's dot.
  EXPECT_TRUE(utc_time_form(
      std::string_view(disposition).substr(prefix.size(), disposition.size() - prefix.size() - suffix.size()), '-', '-'))
      << disposition;
  // One deflated entry dated at the ZIP epoch.
  EXPECT_NE(all.listing.find("Defl:"), std::string::npos) << all.listing;
  // unzip prints the date in one of two orders depending on the build, so either is accepted.
  EXPECT_TRUE(all.listing.find("1980-01-01 00:00") != std::string::npos ||
              all.listing.find("01-01-1980 00:00") != std::string::npos)
      << all.listing;
  EXPECT_NE(all.listing.find(" logs.json\n"), std::string::npos) << all.listing;
  EXPECT_NE(all.listing.find(" 1 file\n"), std::string::npos) << all.listing;
  // Keys in order, count equal to the records, newest first, each a detail object.
  EXPECT_TRUE(all.document.starts_with(R"({"count":204,"exportedAt":")")) << all.document.substr(0, 100);
  EXPECT_TRUE(utc_time_form(all.json.at("exportedAt").get<std::string>(), ':', '.')) << all.json.at("exportedAt");
  // The pattern starts with the quote that closes the exportedAt value. Finding it right after the
  // opening text plus the length of that value shows that nothing else is written between
  // exportedAt and limit.
  const size_t records_at = all.document.find(R"(","limit":1000,"records":[{)");
  EXPECT_EQ(records_at, std::string(R"({"count":204,"exportedAt":")").size() +
                            all.json.at("exportedAt").get<std::string>().size());
  ASSERT_EQ(all.json.at("records").size(), 204u);
  // 11 is the length of "records":[ so r4's detail must begin right where the array opens, as its
  // first record. If both texts were absent, the two sides would still differ and the check would
  // fail.
  EXPECT_EQ(all.document.find(r4_detail()), all.document.find(R"("records":[)") + 11);
  EXPECT_EQ(all.document.find(stored_key), std::string::npos);

  struct Case {
    std::string body;
    size_t count;
    int64_t limit;
  };
  // The limit defaults to 1000 and is clamped to 1..5000; "100" and 2.0 are not JSON integers and
  // are ignored. Unlike in the list query, an unusable apiKeys value lets apiKeyIds decide. In
  // [3,"4"," 7"] the string "4" is read but " 7" is not, so of the error rows only r2 matches. The
  // text "10003" is no upper bound, so r2, r3 and r4 remain.
  const Case cases[] = {
      {R"({"limit":0})", 1, 1},
      {R"({"limit":9000})", 204, 5000},
      {R"({"limit":"100"})", 204, 1000},
      {R"({"limit":2.0})", 204, 1000},
      {R"({"apiKeys":"x","apiKeyIds":[7]})", 1, 1000},
      {R"({"apiKey":7.0})", 204, 1000},
      {R"({"apiKeys":[3,"4"," 7"],"status":"error"})", 1, 1000},
      {R"({"endpoint":"nosuch"})", 0, 1000},
      {R"({"from":10002,"to":"10003","provider":""})", 3, 1000},
  };
  for (const auto& c : cases) {
    auto e = run_export(gw, c.body);
    ASSERT_EQ(e.reply.status, 200) << c.body;
    EXPECT_EQ(e.json.at("count"), c.count) << c.body;
    EXPECT_EQ(e.json.at("records").size(), c.count) << c.body;
    EXPECT_EQ(e.json.at("limit"), c.limit) << c.body;
  }
  auto nothing = run_export(gw, R"({"endpoint":"nosuch"})");
  EXPECT_TRUE(nothing.document.ends_with(R"(,"limit":1000,"records":[]})")) << nothing.document;

  // All of these are valid JSON but not objects, and get the same 400.
  for (const char* refused : {"[]", R"("x")", "null", "3"}) {
    auto res = post_json(gw, "/api/logs/export", refused);
    EXPECT_EQ(res.status, 400) << refused;
    EXPECT_EQ(res.body, R"({"error":"Invalid request body"})") << refused;
  }
  // Sent without post_json, which would add the JSON content type; without that header the body is
  // refused with 415.
  EXPECT_EQ(fetch({.url = gw.url("/api/logs/export"), .method = "POST", .body = "{}"}).status, 415);
  // Nothing of the export is left in the data folder.
  for (const auto& entry : std::filesystem::directory_iterator(gw.state().paths->data_dir)) {
    // A prefix and not an exact name, because SQLite keeps its -wal and -shm files next to the
    // database.
    EXPECT_TRUE(entry.path().filename().string().starts_with("gateway.db")) << entry.path();
  }
}

// Ten exports asked for at once used to take both read threads, and the status and a page of
// logs waited behind all of them. Exports now queue on a thread of their own: the page's
// reads answer while most exports are still running. The log writer is held while they are
// asked for, so every read (each waits for the writer first) starts only once all of them
// were queued.
TEST(LogExports, ManyExportsLeaveTheReadsOfAPageFree) {
  TestGateway gw;
  // The first row's two bodies of 4000 bytes each are the ones copied to all the rows made below.
  const int64_t seed = add_log(gw, LogRow(1).input, std::nullopt, std::string(4000, 'q'), std::string(4000, 'a'));
  // Adds rows 2 to 1000, which makes 1000 in all, the default export limit. Each export thus has
  // about 8 MB of bodies to read and pack. The seed is left out of the second insert because it
  // already has a payload row.
  exec_sql(gw, fmt::format(
                   "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                   "INSERT INTO request_logs (timestamp, endpoint, provider, model) "
                   "SELECT i, 'anthropic', 'p', 'm' FROM n; "
                   "INSERT INTO request_payloads (request_id, client_request, client_response) "
                   "SELECT id, (SELECT client_request FROM request_payloads WHERE request_id = {0}), "
                   "(SELECT client_response FROM request_payloads WHERE request_id = {0}) "
                   "FROM request_logs WHERE id != {0}",
                   seed));

  std::promise<void> release;
  {
    observability::LogOperation hold;
    hold.kind = "hold";
    // Blocks the log writer until `release` is set. The future is shared so that the closure
    // holding it can be copied.
    hold.prepare = [held = release.get_future().share()] { held.wait(); };
    hold.apply = [](observability::LogWriteScope&) { return util::ok(); };
    std::vector<observability::LogOperation> ops;
    ops.push_back(std::move(hold));
    // Were the operation not queued, nothing would hold the reads back and the counts below would
    // prove nothing, so the test stops here.
    ASSERT_EQ(gw.state().log_writer->submit(std::move(ops)), observability::SubmitOutcome::Queued);
  }
  constexpr int kExports = 10;
  std::atomic<int> exported = 0;
  std::vector<std::future<long>> exports;
  for (int i = 0; i < kExports; ++i) {
    // The async policy gives each request a thread at once; a deferred one would start only at
    // get(), and the requests would never overlap.
    exports.push_back(std::async(std::launch::async, [&] {
      const long status = post_json(gw, "/api/logs/export", "{}").status;
      // Counted after the whole reply has arrived, so `exported` is the number of finished
      // downloads.
      ++exported;
      return status;
    }));
  }
  // Lets the exports reach the gateway before the page's reads do.
  std::this_thread::sleep_for(300ms);
  auto status = std::async(std::launch::async, [&] { return get(gw, "/api/status"); });
  auto page = std::async(std::launch::async, [&] { return get(gw, "/api/logs?pageSize=5"); });
  // And those reads the gateway before any export can run.
  std::this_thread::sleep_for(100ms);
  // Has to come before the first get() below: the reads wait for the held writer, so waiting for a
  // reply first would never end.
  release.set_value();

  const FetchResponse status_reply = status.get();
  // Taken as soon as the status reply is in, before waiting for the page, so that later exports do
  // not raise the number.
  const int exported_by_status = exported.load();
  const FetchResponse page_reply = page.get();
  const int exported_by_page = exported.load();
  EXPECT_EQ(status_reply.status, 200) << status_reply.body;
  EXPECT_EQ(page_reply.status, 200) << page_reply.body;
  // Behind both read threads, the reads would have waited for all exports but the last two.
  EXPECT_LE(exported_by_status, kExports - 3);
  EXPECT_LE(exported_by_page, kExports - 3);
  // get() also waits for each download, so every export must still succeed after the reads went
  // ahead of it.
  for (auto& e : exports) EXPECT_EQ(e.get(), 200);
}

TEST(LogCleanup, RetentionZeroReadsOneDayAndPayloadsGoWithTheirRows) {
  // A retention of 0 is treated as one day, not as "delete everything" or "keep everything": the
  // row from twelve hours ago stays, while those 2 and 40 days old go.
  TestGateway gw([](config::GatewayConfig& c) { c.log_retention_days = 0; });
  const int64_t now = util::now_ms();
  const int64_t day = 86'400'000;
  add_log(gw, LogRow(now - 2 * day), std::nullopt, "old");
  add_log(gw, LogRow(now - 40 * day), std::nullopt, "older");
  add_log(gw, LogRow(now - day / 2), std::nullopt, "new");
  // Confirms that all three rows have a payload, so the fall to one after the clean-up shows
  // payloads being removed with their rows.
  EXPECT_EQ(count_sql(gw, "SELECT COUNT(*) FROM request_payloads"), 3);

  auto first = post(gw, "/api/logs/cleanup");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"deleted":2,"success":true})");
  EXPECT_EQ(count_sql(gw, "SELECT COUNT(*) FROM request_logs"), 1);
  EXPECT_EQ(count_sql(gw, "SELECT COUNT(*) FROM request_payloads"), 1);
  // With the old rows gone, a repeated clean-up succeeds and reports zero.
  EXPECT_EQ(post(gw, "/api/logs/cleanup").body, R"({"deleted":0,"success":true})");
}

TEST(LogCleanup, UnsetRetentionKeepsThirtyDays) {
  // Clears the setting altogether, which is not the same as 0: the default of 30 days then
  // applies, and the rows at 29 and 31 days lie on either side of it.
  TestGateway gw([](config::GatewayConfig& c) { c.log_retention_days.reset(); });
  const int64_t now = util::now_ms();
  const int64_t day = 86'400'000;
  add_log(gw, LogRow(now - 29 * day));
  add_log(gw, LogRow(now - 31 * day));
  EXPECT_EQ(post(gw, "/api/logs/cleanup").body, R"({"deleted":1,"success":true})");
}

TEST(LogClear, ClearsLogsAndDailyTotalsOnly) {
  TestGateway gw;
  // Clearing an empty database is a success with zero counts, not an error.
  EXPECT_EQ(post(gw, "/api/logs/clear").body, R"({"deleted":0,"metricsCleared":0,"success":true})");

  add_log(gw, LogRow(1), std::nullopt, "body");
  add_log(gw, LogRow(2));
  testkit::LogRows rows(db_path(gw));
  // Two daily totals, for "a" and "b", that the clear must report separately from the log rows as
  // metricsCleared.
  ASSERT_TRUE(rows.add_daily_metrics("a", 5, {}));
  ASSERT_TRUE(rows.add_daily_metrics("b", 5, {}));
  exec_sql(gw, "INSERT INTO gateway_events (created_at, type) VALUES (1, 'kept')");
  auto cleared = post(gw, "/api/logs/clear");
  EXPECT_EQ(cleared.status, 200);
  // `deleted` counts the two log rows; the payload removed with the first one is not added to it.
  EXPECT_EQ(cleared.body, R"({"deleted":2,"metricsCleared":2,"success":true})");
  EXPECT_EQ(count_sql(gw, "SELECT COUNT(*) FROM request_payloads"), 0);
  EXPECT_EQ(count_sql(gw, "SELECT COUNT(*) FROM gateway_events"), 1);
}

TEST(LogRoutesLogin, GuardedWithoutTheSessionCookie) {
  TestGateway gw([](config::GatewayConfig& c) { c.web_auth->enabled = true; });
  add_log(gw, LogRow(1));
  const std::string refused = R"({"error":"Authentication required"})";
  EXPECT_EQ(get(gw, "/api/logs").body, refused);
  EXPECT_EQ(get(gw, "/api/logs").status, 401);
  EXPECT_EQ(post_json(gw, "/api/logs/export", "{}").status, 401);
  EXPECT_EQ(post(gw, "/api/logs/clear").status, 401);
  // The refused clear must have stopped before touching the table, not merely answered 401.
  EXPECT_EQ(count_sql(gw, "SELECT COUNT(*) FROM request_logs"), 1);

  // Takes a session straight from the gateway's own store instead of logging in, so the test
  // depends on the cookie check alone.
  auto session = gw.state().sessions->issue_session("admin");
  const std::string cookie = "Cookie: qora_session=" + session.token;
  EXPECT_EQ(testkit::J(get(gw, "/api/logs", {cookie}).body).at("total"), 1);
  EXPECT_EQ(post_json(gw, "/api/logs/export", "{}", {cookie}).status, 200);
}

}  // namespace

namespace {

using namespace admin_test;

TEST(LogRoutesCrossSite, PagesOfOtherSitesChangeNothing) {
  TestGateway gw;
  add_log(gw, LogRow(1), std::nullopt, "body");
  // Filling and dropping a table leaves free pages behind. They act as a marker: a compaction that
  // ran in spite of the refusal would remove them.
  exec_sql(gw, "CREATE TABLE filler (x); INSERT INTO filler VALUES (zeroblob(200000)); DROP TABLE filler");
  const int64_t free_pages = count_sql(gw, "SELECT freelist_count FROM pragma_freelist_count");
  // With no free pages to begin with, the comparison at the end could not tell whether a
  // compaction had run.
  ASSERT_GT(free_pages, 0);
  // Each header is sent on its own, so either one must be enough for a refusal.
  for (const auto& header : {std::string("Origin: http://evil.example"), std::string("Sec-Fetch-Site: cross-site")}) {
    for (const char* path : {"/api/logs/clear", "/api/db/compact", "/api/logs/cleanup"}) {
      auto res = post(gw, path, {header});
      EXPECT_EQ(res.status, 403) << path << " " << header;
      EXPECT_EQ(res.body, R"({"error":"Cross-origin request refused"})") << path;
    }
  }
  // The row would be gone after a clear, and the free pages after a compaction; both being
  // unchanged shows that the refusal came before any work.
  EXPECT_EQ(count_sql(gw, "SELECT COUNT(*) FROM request_logs"), 1);
  EXPECT_EQ(count_sql(gw, "SELECT freelist_count FROM pragma_freelist_count"), free_pages);
  // The UI's own pages still may.
  EXPECT_EQ(post(gw, "/api/logs/clear", {"Sec-Fetch-Site: same-origin"}).body,
            R"({"deleted":1,"metricsCleared":0,"success":true})");
}

}  // namespace
