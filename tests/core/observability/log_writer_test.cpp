// The request log writer on a real file: group commits keep every request's values on its own
// row, a COMMIT that fails (write-ahead-log writes refused, as on a full disk) is never taken
// for success, one bad operation fails alone, a database locked by another process holds no
// caller up, and the queue's bound makes callers wait while storage works and drops while it
// fails, warnings of one kind of failure come at most once per window, a full disk that still
// takes small commits is over (one event) only once the kind of write that failed gets
// through again, the write-ahead log is
// cut back after checkpoints and emptied by clean-up and compaction. A large batch's prepare
// steps, shared with helper threads, each run once, and a helper busy elsewhere holds up no
// round it took no step of. The day's metrics and key usage summed
// over a whole batch store what the requests' own upserts would have stored, and a row
// inserted and completed in one batch is the row an insert and an update would have left.
// Releasing the writer's idle memory waits for its queue and forgets no request still in
// flight. A checkpoint due while the helpers run is run by a thread of its own and never left
// out. The log's threads take a long time slice and keep the priority they were started with.
// A long stream's stored copy reaches the writer as compressed as its relay held it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/api_keys/usage.h"
#include "support/poll.h"
#include "support/temp_db.h"
#include "core/observability/daily_metrics.h"
#include "core/observability/database_info.h"
#include "core/observability/log_operations.h"
#include "core/observability/log_query.h"
#include "core/observability/log_writer.h"
#include "core/observability/payload.h"
#include "support/failing_vfs.h"
#include "core/stream/materialize.h"
#include "core/util/logging.h"
#include "server/proxy/accounting.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using observability::LogOperation;
using observability::LogTicket;
using observability::LogWriter;
using observability::SubmitOutcome;
using testkit::TempDb;

namespace {

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { db.initialize(); }

  // One operation whose preparation holds the writer until `release` is set, so that what is
  // submitted after it gathers into one batch.
  // `taken`, when given, is set once the writer has started on the hold.
  static std::vector<LogOperation> held_until(std::promise<void>& release, std::promise<void>* taken = nullptr) {
    LogOperation hold;
    hold.kind = "hold";
    hold.prepare = [taken, released = release.get_future().share()] {
      if (taken != nullptr) taken->set_value();
      released.wait();
    };
    hold.apply = [](observability::LogWriteScope&) { return util::ok(); };
    std::vector<LogOperation> ops;
    ops.push_back(std::move(hold));
    return ops;
  }

  // One request's writes: its row (the model names the request), then its completion with
  // `status`, metrics, and a payload.
  std::vector<LogOperation> request(LogTicket ticket, const std::string& name) {
    observability::RequestLogInput input;
    input.timestamp = 1000;
    input.endpoint = "anthropic";
    input.provider = "p";
    input.model = name;
    std::vector<LogOperation> ops;
    ops.push_back(observability::insert_row_operation(ticket, input));
    return ops;
  }
  std::vector<LogOperation> completion(LogTicket ticket, int64_t status, const std::string& body) {
    observability::RequestLogUpdate update;
    update.status_code = status;
    update.latency_ms = status;
    std::vector<LogOperation> ops;
    ops.push_back(observability::completion_operation(ticket, update));
    ops.push_back(observability::daily_metrics_operation("anthropic", 1, stream::UsageStats{}, 1000));
    observability::PayloadTexts texts;
    texts[3] = body;
    ops.push_back(observability::payload_operation(ticket, texts));
    ops.push_back(observability::release_operation(ticket));
    return ops;
  }
  // "model:status:body" of every row, by id.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto connection = db.raw();
    auto statement = connection.prepare(
        "SELECT model, COALESCE(status_code, -1), request_id FROM request_logs "
        "LEFT JOIN request_payloads ON request_id = id ORDER BY id");
    while (*statement->step()) {
      std::string body = "-";
      if (statement->column_class(2) != storage::StorageClass::Null) {
        auto blob_connection = db.raw();
        auto payload = blob_connection.prepare("SELECT client_response FROM request_payloads WHERE request_id = ?1");
        payload->bind(1, *statement->column_i64(2));
        if (*payload->step()) body = observability::decompress_payload(*payload->column_opt_blob(0)).value_or("?");
      }
      out.push_back(*statement->column_text(0) + ":" + std::to_string(*statement->column_i64(1)) + ":" + body);
    }
    return out;
  }

  TempDb db;
};

TEST_F(LogWriterTest, ManyRequestsQueuedTogetherEachKeepTheirOwnRow) {
  LogWriter writer(db.path());
  std::vector<LogTicket> tickets;
  for (int i = 0; i < 200; ++i) {
    tickets.push_back(writer.new_ticket());
    ASSERT_EQ(writer.submit(request(tickets.back(), "m" + std::to_string(i))), SubmitOutcome::Queued);
  }
  // Completions in the reverse order of the inserts.
  for (int i = 199; i >= 0; --i) {
    ASSERT_EQ(writer.submit(completion(tickets[i], 200 + i, "body" + std::to_string(i))), SubmitOutcome::Queued);
  }
  ASSERT_TRUE(writer.flush(30s));
  auto stored = rows();
  ASSERT_EQ(stored.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(stored[i], "m" + std::to_string(i) + ":" + std::to_string(200 + i) + ":body" + std::to_string(i));
  }
  EXPECT_EQ(db.count("SELECT request_count FROM daily_metrics"), 200);
  EXPECT_EQ(writer.stats().failed_operations, 0u);
  EXPECT_EQ(writer.stats().queued_bytes, 0u);
}

// The log's threads take the longest time slice (where the kernel reports slices) and keep
// the priority of the thread that made the writer: a gateway started under `nice` stays there.
TEST_F(LogWriterTest, LogThreadsTakeALongSliceAndKeepTheirPriority) {
  struct LogThread {
    std::string name;
    int nice = 0;
    std::optional<std::uint64_t> slice;
  };
  // The log threads of this process: name, nice value, and slice when /proc shows it.
  auto log_threads = [] {
    std::vector<LogThread> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      LogThread thread;
      std::getline(comm, thread.name);
      if (!thread.name.starts_with("log-")) continue;
      // On Linux the nice value is each thread's own, asked for by thread id.
      thread.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoul(task.path().filename().string())));
      std::ifstream sched(task.path() / "sched");
      for (std::string line; std::getline(sched, line);) {
        if (line.starts_with("se.slice")) thread.slice = std::stoull(line.substr(line.find(':') + 1));
      }
      out.push_back(thread);
    }
    return out;
  };
  std::vector<LogThread> seen;
  errno = 0;
  const int nice = std::min(19, getpriority(PRIO_PROCESS, 0) + 3);
  ASSERT_EQ(errno, 0);
  std::thread maker([&] {
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice), 0);
    LogWriter writer(db.path());
    // A batch large enough to be shared with the helper threads.
    std::promise<void> release;
    ASSERT_EQ(writer.submit(held_until(release)), SubmitOutcome::Queued);
    for (int i = 0; i < 40; ++i) {
      const LogTicket ticket = writer.new_ticket();
      auto ops = request(ticket, "m" + std::to_string(i));
      for (auto& op : completion(ticket, 200, std::string(4096, 'a' + i % 26))) ops.push_back(std::move(op));
      ASSERT_EQ(writer.submit(std::move(ops)), SubmitOutcome::Queued);
    }
    release.set_value();
    ASSERT_TRUE(writer.flush(30s));
    seen = log_threads();
  });
  maker.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const LogThread& t) { return t.name == "log-writer"; }));
  for (const LogThread& thread : seen) {
    EXPECT_EQ(thread.nice, nice) << thread.name;
    if (thread.slice) {
      EXPECT_EQ(*thread.slice, 100'000'000u) << thread.name;
    }
  }
}

// The idle release runs on the writer thread only once the queue is empty, and a request
// whose row was inserted before it still gets its completion on that row afterwards.
TEST_F(LogWriterTest, IdleMemoryReleaseWaitsForTheQueueAndKeepsRequestsInFlight) {
  LogWriter writer(db.path());
  std::promise<void> hold;
  ASSERT_EQ(writer.submit(held_until(hold)), SubmitOutcome::Queued);
  const LogTicket ticket = writer.new_ticket();
  ASSERT_EQ(writer.submit(request(ticket, "m1")), SubmitOutcome::Queued);

  std::promise<std::thread::id> released;
  auto released_on = released.get_future();
  writer.release_memory([&released] { released.set_value(std::this_thread::get_id()); });
  // The writer is held inside its batch: the release cannot have run yet.
  EXPECT_NE(released_on.wait_for(0s), std::future_status::ready);
  hold.set_value();
  EXPECT_NE(released_on.get(), std::this_thread::get_id());

  ASSERT_EQ(writer.submit(completion(ticket, 200, "body")), SubmitOutcome::Queued);
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_EQ(rows(), std::vector<std::string>{"m1:200:body"});
  EXPECT_EQ(writer.stats().failed_operations, 0u);
}

// A failed COMMIT used to be taken for success: the row id it had handed out went to the next
// request as well, and a late completion landed on that other request's row.
TEST_F(LogWriterTest, FailedCommitLeavesNoRowAndMisplacesNoCompletion) {
  testkit::register_failing_vfs();
  const std::string uri = testkit::failing_vfs_uri(db.path().string());
  LogWriter writer(db.path(), [uri] { return storage::open_connection(uri); });

  const LogTicket lost = writer.new_ticket();
  testkit::fail_wal_writes(true);
  ASSERT_EQ(writer.submit(request(lost, "lost")), SubmitOutcome::Queued);
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_TRUE(writer.stats().failing);
  EXPECT_EQ(writer.stats().failed_operations, 1u);
  testkit::fail_wal_writes(false);

  const LogTicket kept = writer.new_ticket();
  ASSERT_EQ(writer.submit(request(kept, "kept")), SubmitOutcome::Queued);
  // The lost request's completion comes after the next request's row exists.
  ASSERT_EQ(writer.submit(completion(lost, 500, "lost body")), SubmitOutcome::Queued);
  ASSERT_EQ(writer.submit(completion(kept, 200, "kept body")), SubmitOutcome::Queued);
  ASSERT_TRUE(writer.flush(30s));

  EXPECT_EQ(rows(), (std::vector<std::string>{"kept:200:kept body"}));
  EXPECT_FALSE(writer.stats().failing);
  // Storage working again is recorded once, with what was lost.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM gateway_events WHERE type = 'storage_write_failed' AND source = 'gateway'"),
            1);
  EXPECT_EQ(db.scalar("SELECT json_extract(details, '$.failedOperations') FROM gateway_events"), "1");
}

TEST_F(LogWriterTest, OneFailingOperationDoesNotTakeItsBatchAlong) {
  LogWriter writer(db.path());
  // The writer is held in a first operation's preparation so the next three form one batch.
  std::promise<void> release;
  ASSERT_EQ(writer.submit(held_until(release)), SubmitOutcome::Queued);

  const LogTicket a = writer.new_ticket();
  const LogTicket b = writer.new_ticket();
  ASSERT_EQ(writer.submit(request(a, "a")), SubmitOutcome::Queued);
  LogOperation bad;
  bad.kind = "bad";
  bad.apply = [](observability::LogWriteScope& scope) {
    return scope.connection().execute_batch("INSERT INTO no_such_table VALUES (1)");
  };
  std::vector<LogOperation> second;
  second.push_back(std::move(bad));
  ASSERT_EQ(writer.submit(std::move(second)), SubmitOutcome::Queued);
  ASSERT_EQ(writer.submit(request(b, "b")), SubmitOutcome::Queued);
  ASSERT_EQ(writer.submit(completion(a, 201, "x")), SubmitOutcome::Queued);
  ASSERT_EQ(writer.submit(completion(b, 202, "y")), SubmitOutcome::Queued);
  release.set_value();
  ASSERT_TRUE(writer.flush(30s));

  EXPECT_EQ(rows(), (std::vector<std::string>{"a:201:x", "b:202:y"}));
  EXPECT_EQ(writer.stats().failed_operations, 1u);
  // One event tells of the batch's one lost operation.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) || ':' || json_extract(details, '$.failedOperations') FROM gateway_events "
                      "WHERE type = 'storage_write_failed'"),
            "1:1");
}

TEST_F(LogWriterTest, ExternalLockHoldsNoCallerAndLosesNothing) {
  LogWriter writer(db.path());
  auto other = db.raw();
  ASSERT_TRUE(other.execute_batch("BEGIN EXCLUSIVE"));

  const LogTicket ticket = writer.new_ticket();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(writer.submit(request(ticket, "locked")), SubmitOutcome::Queued);
  ASSERT_EQ(writer.submit(completion(ticket, 200, "z")), SubmitOutcome::Queued);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);  // queuing never waits on SQLite
  EXPECT_FALSE(writer.flush(200ms));                          // not written while locked

  ASSERT_TRUE(other.execute_batch("COMMIT"));
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_EQ(rows(), (std::vector<std::string>{"locked:200:z"}));
  EXPECT_EQ(writer.stats().failed_operations, 0u);
}

TEST_F(LogWriterTest, FullQueueWaitsWhileStorageWorksAndDropsWhileItFails) {
  auto sized = [](std::size_t bytes) {
    LogOperation op;
    op.kind = "sized";
    op.bytes = bytes;
    op.apply = [](observability::LogWriteScope&) { return util::ok(); };
    std::vector<LogOperation> ops;
    ops.push_back(std::move(op));
    return ops;
  };
  {
    auto writer = std::make_shared<LogWriter>(db.path(), LogWriter::Opener{}, 1000);
    std::promise<void> release;
    auto held = held_until(release);
    held[0].bytes = 600;
    ASSERT_EQ(writer->submit(std::move(held)), SubmitOutcome::Queued);
    EXPECT_EQ(writer->submit(sized(600)), SubmitOutcome::Full);
    // The road's own wait for room: offered again on its event loop until the writer made room.
    std::atomic<bool> applied = false;
    auto waiting = sized(600);
    waiting[0].apply = [&applied](observability::LogWriteScope&) {
      applied = true;
      return util::ok();
    };
    asio::io_context loop;
    bool queued = false;
    asio::co_spawn(loop, road::queue_log_writes(writer, std::move(waiting)),
                   [&queued](std::exception_ptr) { queued = true; });
    loop.run_for(50ms);
    EXPECT_FALSE(queued);  // the held writer has made no room yet
    release.set_value();
    loop.run();
    EXPECT_TRUE(queued);
    ASSERT_TRUE(writer->flush(30s));
    EXPECT_TRUE(applied);
    EXPECT_EQ(writer->submit(sized(600)), SubmitOutcome::Queued);
    ASSERT_TRUE(writer->flush(30s));
    EXPECT_EQ(writer->stats().dropped_operations, 0u);
  }
  {
    // The writer's connection waits 50 ms on a locked file instead of the real busy timeout,
    // so the test meets the failing state without sitting through the real wait.
    auto shared = std::make_shared<LogWriter>(db.path(), [path = db.path()] {
      auto opened = storage::open_connection(path);
      if (opened) sqlite3_busy_timeout(opened->handle(), 50);
      return opened;
    }, 1000);
    LogWriter& writer = *shared;
    auto other = db.raw();
    ASSERT_TRUE(other.execute_batch("BEGIN EXCLUSIVE"));
    ASSERT_EQ(writer.submit(sized(600)), SubmitOutcome::Queued);
    // Once the writer has met the lock, storage counts as failing and the bound drops.
    ASSERT_TRUE(testkit::wait_until([&] { return writer.stats().failing; }, 30s));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(writer.submit(sized(600)), SubmitOutcome::Dropped);
    // The road's wait ends at once: the group is dropped, not held.
    asio::io_context loop;
    asio::co_spawn(loop, road::queue_log_writes(shared, sized(600)), asio::detached);
    loop.run();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(writer.stats().dropped_operations, 2u);
    ASSERT_TRUE(other.execute_batch("COMMIT"));
    ASSERT_TRUE(writer.flush(30s));
    EXPECT_FALSE(writer.stats().failing);
  }
}

// A streamed reply's captures go to the writer as they stand: a long stream's text held
// compressed while its relay ran is never made whole on the road, and the queue counts what
// the captures hold. The writer stores what it always stored: the reply the stream adds up to,
// or, for a stream cut at the stored bound, its first bytes and the note (as one Brotli
// stream), on each side of a translated stream too.
TEST_F(LogWriterTest, LongStreamsGoToTheWriterCompressedAndAreStoredWhole) {
  // A Chat stream of about `bytes`: text deltas of numbered words, then the finish and [DONE].
  auto chat_stream = [](std::size_t bytes) {
    std::string text;
    const std::string head =
        R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)";
    for (int i = 0; text.size() < bytes; ++i) {
      text += head + R"({"content":"word )" + std::to_string(i) + R"( and more w\u00f6rds "},"finish_reason":null}]})" +
              "\n\n";
    }
    text += head + R"({},"finish_reason":"stop"}]})" + "\n\ndata: [DONE]\n\n";
    return text;
  };
  const std::string anthropic =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\",\"type\":\"message\","
      "\"role\":\"assistant\",\"model\":\"m\",\"content\":[],\"usage\":{\"input_tokens\":1,\"output_tokens\":0}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
      "{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
      "{\"type\":\"text_delta\",\"text\":\"hi\"}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  const std::string long_stream = chat_stream(8u << 20);
  const std::string over_bound = chat_stream(observability::kMaxStoredPayloadBytes + (1u << 20));
  struct Case {
    const char* name;
    ApiProtocol client;
    std::optional<ApiProtocol> upstream;
    const std::string* client_text;
    const std::string* upstream_text;
  };
  const Case cases[] = {
      {"long, relayed as it is", ApiProtocol::OpenAiChat, std::nullopt, &long_stream, nullptr},
      {"over the bound, relayed as it is", ApiProtocol::OpenAiChat, std::nullopt, &over_bound, nullptr},
      {"over the bound, translated", ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, &anthropic, &over_bound},
  };
  // The stored form of a stream text: the reply it adds up to, or the cut text as it is.
  auto stored = [](ApiProtocol protocol, const std::string& text) {
    auto cut = observability::stored_payload_text(text);
    if (observability::is_cut_payload(cut)) return cut;
    return stream::materialize_stream_response(protocol, text).value_or(text);
  };

  // A bound far above the texts, so that the queue takes them all while the writer is held.
  auto writer = std::make_shared<LogWriter>(db.path(), LogWriter::Opener{}, std::size_t{1} << 30);
  std::vector<LogTicket> tickets;
  for (const Case& c : cases) {
    tickets.push_back(writer->new_ticket());
    ASSERT_EQ(writer->submit(request(tickets.back(), c.name)), SubmitOutcome::Queued);
  }
  std::promise<void> release;
  std::promise<void> taken;
  ASSERT_EQ(writer->submit(held_until(release, &taken)), SubmitOutcome::Queued);
  taken.get_future().wait();
  asio::io_context loop;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    road::StreamingLogContext context;
    context.writer = writer;
    context.endpoint = "openai";
    context.ticket = tickets[i];
    road::StreamingResponseFinalizer finalizer(std::move(context), 200, c.client, c.upstream);
    // Fed as a relay feeds its captures, an event at a time.
    auto feed = [](const std::string& text, auto&& capture) {
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find("\n\n", at) + 2;
        capture(std::string_view(text).substr(at, end - at));
        at = end;
      }
    };
    if (c.upstream_text != nullptr) {
      feed(*c.upstream_text, [&](std::string_view event) { finalizer.capture_upstream(event); });
    }
    feed(*c.client_text, [&](std::string_view event) { finalizer.capture_client(event); });
    asio::co_spawn(loop, finalizer.finish(), asio::detached);
    loop.run();
    loop.restart();
  }
  // 81 MiB of text queued, a few MiB of it at most as held for the road.
  EXPECT_LT(writer->stats().queued_bytes, std::size_t{4} << 20);
  release.set_value();
  ASSERT_TRUE(writer->flush(60s));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto connection = db.raw();
    auto bodies = connection.prepare(
        "SELECT upstream_response, client_response FROM request_payloads JOIN request_logs ON id = request_id "
        "WHERE model = ?1");
    bodies->bind(1, std::string(c.name));
    ASSERT_TRUE(*bodies->step());
    const std::optional<storage::Bytes> upstream = *bodies->column_opt_blob(0);
    const std::optional<storage::Bytes> client = *bodies->column_opt_blob(1);
    ASSERT_TRUE(client.has_value());
    // Each body is one Brotli stream of the whole stored text.
    const auto client_text = observability::brotli_decode(*client);
    ASSERT_TRUE(client_text.has_value());
    EXPECT_TRUE(*client_text == stored(c.client, *c.client_text));
    if (c.upstream_text != nullptr) {
      ASSERT_TRUE(upstream.has_value());
      const auto upstream_text = observability::brotli_decode(*upstream);
      ASSERT_TRUE(upstream_text.has_value());
      EXPECT_TRUE(*upstream_text == stored(*c.upstream, *c.upstream_text));
      EXPECT_TRUE(observability::is_cut_payload(*upstream_text));
    } else {
      EXPECT_FALSE(upstream.has_value());
    }
  }
  EXPECT_EQ(writer->stats().failed_operations, 0u);
}

// The counters of many requests committed in one transaction are summed before they are
// written; what is stored must equal the requests' own upserts one after the other, also where
// the database saturates at the 64-bit limits, where signs mix (order matters there), for NULL
// counters and for a key id that names no row.
TEST_F(LogWriterTest, CountersSummedOverABatchStoreWhatOneByOneWould) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t day1 = 1'738'367'999'999;  // the last millisecond of 2025-01-31
  const int64_t day2 = day1 + 1;
  struct Request {
    std::string endpoint;
    int64_t latency;
    stream::UsageStats usage;
    int64_t at;
    int64_t key;  // 0: the wildcard key
  };
  const std::vector<Request> requests = {
      {"anthropic", 10, {100, 20, 5, 5, 1}, day1, 0},
      {"openai", 7, {1, 2, 0, 0, 0}, day1, 0},
      {"anthropic", 3, {50, 4, 0, 0, 2}, day2, 0},
      {"anthropic", 11, {1, 1, 1, 1, 1}, day1, 9999},
      {"openai", 5, {kMax - 10, 3, 0, 0, 0}, day1, 0},  // the next one saturates the input total
      {"openai", 5, {20, 3, 0, 0, 0}, day1, 0},
      {"openai", 1, {-30, 1, 0, 0, 0}, day1, 0},        // after saturation: stays below the limit
      {"anthropic", 2, {kMax, kMax, 0, 0, 0}, day2, 0}, // its sums pass the limit in memory
      {"anthropic", 2, {kMax, 5, 0, 0, 0}, day2, 0},
      {"openai", -4, {kMin, 0, 0, 0, 0}, -1, 0},        // 1969-12-31, negative values
      {"openai", 9, {6, 6, 0, 0, 0}, -1, 0},
  };
  TempDb expected;
  expected.initialize();
  const std::string wildcard_sql = "SELECT id FROM api_keys WHERE is_wildcard = 1";
  const int64_t wildcard = db.count(wildcard_sql);
  ASSERT_EQ(expected.count(wildcard_sql), wildcard);
  const std::string null_counters = "UPDATE api_keys SET request_count = NULL, total_output_tokens = NULL";
  db.exec(null_counters);
  expected.exec(null_counters);
  // Each request's own upserts, one after the other.
  auto one_by_one = expected.raw();
  for (const auto& r : requests) {
    ASSERT_TRUE(observability::increment_daily_metrics_on(one_by_one, r.endpoint, r.latency, r.usage, r.at));
    ASSERT_TRUE(api_keys::record_api_key_usage_on(one_by_one, r.key == 0 ? wildcard : r.key, r.usage));
  }

  LogWriter writer(db.path());
  // A held first operation gathers every request below into one batch.
  std::promise<void> release;
  ASSERT_EQ(writer.submit(held_until(release)), SubmitOutcome::Queued);
  for (const auto& r : requests) {
    std::vector<LogOperation> ops;
    ops.push_back(observability::daily_metrics_operation(r.endpoint, r.latency, r.usage, r.at));
    ops.push_back(observability::key_usage_operation(r.key == 0 ? wildcard : r.key, r.usage));
    ASSERT_EQ(writer.submit(std::move(ops)), SubmitOutcome::Queued);
  }
  release.set_value();
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_EQ(writer.stats().failed_operations, 0u);
  EXPECT_LE(writer.stats().committed_batches, 2u);  // the held one, then all the rest

  const std::string metrics_sql =
      "SELECT group_concat(date || '|' || endpoint || '|' || request_count || '|' || total_input_tokens || '|' || "
      "total_output_tokens || '|' || total_cached_tokens || '|' || total_cache_read_tokens || '|' || "
      "total_cache_creation_tokens || '|' || total_latency_ms || '|' || typeof(total_input_tokens), ';') "
      "FROM (SELECT * FROM daily_metrics ORDER BY date, endpoint)";
  const std::string keys_sql =
      "SELECT group_concat(id || '|' || request_count || '|' || total_input_tokens || '|' || total_output_tokens || "
      "'|' || (last_used_at IS NOT NULL), ';') FROM (SELECT * FROM api_keys ORDER BY id)";
  EXPECT_EQ(db.scalar(metrics_sql), expected.scalar(metrics_sql));
  EXPECT_EQ(db.scalar(keys_sql), expected.scalar(keys_sql));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM daily_metrics"), 4);
}

// A large batch's prepare steps (the bodies' compression) are shared with helper threads: each
// step still runs exactly once, every body lands on its own row and decodes to its text, and a
// step that throws fails alone.
TEST_F(LogWriterTest, LargeBatchIsPreparedOnceEachAndStoresEveryBody) {
  LogWriter writer(db.path());
  std::promise<void> release;
  ASSERT_EQ(writer.submit(held_until(release)), SubmitOutcome::Queued);
  constexpr int kRequests = 64;
  std::atomic<int> steps{0};
  for (int i = 0; i < kRequests; ++i) {
    const LogTicket ticket = writer.new_ticket();
    auto ops = request(ticket, "m" + std::to_string(i));
    auto rest = completion(ticket, 200, std::string(200 + i, static_cast<char>('a' + i % 26)) + std::to_string(i));
    for (auto& op : rest) ops.push_back(std::move(op));
    LogOperation counted;
    counted.kind = "counted";
    counted.prepare = [&steps, i] {
      steps.fetch_add(1);
      if (i == 7) throw std::runtime_error("preparation failed");
    };
    counted.apply = [](observability::LogWriteScope&) { return util::ok(); };
    ops.push_back(std::move(counted));
    ASSERT_EQ(writer.submit(std::move(ops)), SubmitOutcome::Queued);
  }
  release.set_value();
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_EQ(steps.load(), kRequests);
  auto stored = rows();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(stored[i], "m" + std::to_string(i) + ":200:" +
                             std::string(200 + i, static_cast<char>('a' + i % 26)) + std::to_string(i));
  }
  EXPECT_EQ(writer.stats().failed_operations, 0u);
}

// A helper busy elsewhere when a round begins (here destroying a handled batch, whose last
// closure stalls) claims none of its steps: the writer thread and the other helper run them
// all, and the batch commits without waiting for the busy helper to look at the round.
TEST_F(LogWriterTest, HelperBusyElsewhereHoldsNoRoundItTookNoStepOf) {
  struct Stall {
    std::promise<void>* started;
    std::shared_future<void> go;
    ~Stall() {
      started->set_value();
      go.wait();
    }
  };
  LogWriter writer(db.path());
  auto large_batch = [&](const std::string& prefix, std::shared_ptr<Stall> stall) {
    // The writer is held by a group of its own, so that the whole batch gathers behind it.
    std::promise<void> taken;
    std::promise<void> release;
    ASSERT_EQ(writer.submit(held_until(release, &taken)), SubmitOutcome::Queued);
    taken.get_future().wait();
    for (int i = 0; i < 32; ++i) {
      const LogTicket ticket = writer.new_ticket();
      auto ops = request(ticket, prefix + std::to_string(i));
      for (auto& op : completion(ticket, 200, "body")) ops.push_back(std::move(op));
      ASSERT_EQ(writer.submit(std::move(ops)), SubmitOutcome::Queued);
    }
    if (stall) {
      LogOperation op;
      op.kind = "stall";
      op.apply = [stall = std::move(stall)](observability::LogWriteScope&) { return util::ok(); };
      std::vector<LogOperation> ops;
      ops.push_back(std::move(op));
      ASSERT_EQ(writer.submit(std::move(ops)), SubmitOutcome::Queued);
    }
    release.set_value();
  };
  std::promise<void> stalled;
  std::promise<void> go;
  large_batch("first", std::make_shared<Stall>(&stalled, go.get_future().share()));
  // The handled batch goes to a helper to destroy; it stalls there.
  stalled.get_future().wait();
  large_batch("second", nullptr);
  const bool flushed = writer.flush(20s);
  go.set_value();
  EXPECT_TRUE(flushed);
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_EQ(rows().size(), 64u);
  EXPECT_EQ(writer.stats().failed_operations, 0u);
}

// Counts the destructions of the probes: on the thread that made each, or elsewhere.
struct DestroyedWhere {
  std::atomic<int> at_home{0};
  std::atomic<int> elsewhere{0};
};
struct Probe {
  explicit Probe(DestroyedWhere& counts) : where(counts), made_on(std::this_thread::get_id()) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { (std::this_thread::get_id() == made_on ? where.at_home : where.elsewhere).fetch_add(1); }
  DestroyedWhere& where;
  std::thread::id made_on;
};

// Where a handled group's operations are destroyed: a small batch on the writer's side; a
// large one, for the groups submitted from a thread with a home, by that thread when it
// drains the home (nothing of them before), and for the others on the writer's side.
TEST_F(LogWriterTest, LargeHandledBatchGoesBackToTheHomeOfTheThreadThatSubmittedIt) {
  DestroyedWhere destroyed;
  auto probed = [&](std::vector<LogOperation> ops) {
    LogOperation op;
    op.kind = "probe";
    op.apply = [probe = std::make_shared<Probe>(destroyed)](observability::LogWriteScope&) { return util::ok(); };
    ops.push_back(std::move(op));
    return ops;
  };
  LogWriter writer(db.path());
  auto home = std::make_shared<observability::LogHome>();
  observability::set_thread_log_home(home);

  // A small batch is destroyed on the writer's side, even from a thread with a home.
  ASSERT_EQ(writer.submit(probed(request(writer.new_ticket(), "small"))), SubmitOutcome::Queued);
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_TRUE(testkit::wait_until([&] { return destroyed.elsewhere.load() == 1; }));
  EXPECT_FALSE(home->has_garbage());

  // A large one: half of it submitted from here, half from a thread without a home.
  // The writer is held by a group of its own, so that all of them gather behind it.
  std::promise<void> taken;
  std::promise<void> release;
  ASSERT_EQ(writer.submit(held_until(release, &taken)), SubmitOutcome::Queued);
  taken.get_future().wait();
  constexpr int kEach = 32;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_EQ(writer.submit(probed(request(writer.new_ticket(), "home" + std::to_string(i)))), SubmitOutcome::Queued);
  }
  std::thread([&] {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(writer.submit(probed(request(writer.new_ticket(), "away" + std::to_string(i)))), SubmitOutcome::Queued);
    }
  }).join();
  release.set_value();
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_EQ(rows().size(), 1u + 2 * kEach);
  EXPECT_TRUE(testkit::wait_until([&] { return destroyed.elsewhere.load() == 1 + kEach; }));
  EXPECT_TRUE(home->has_garbage());
  EXPECT_EQ(destroyed.at_home.load(), 0);
  home->drain();
  EXPECT_EQ(destroyed.at_home.load(), kEach);
  EXPECT_EQ(destroyed.elsewhere.load(), 1 + kEach);
  EXPECT_FALSE(home->has_garbage());
  observability::set_thread_log_home(nullptr);
}

// A request whose row insert and completion are in one batch gets its row written once, with
// its final values; the row must be the one an INSERT followed by the UPDATE leaves, column
// by column and storage class by storage class: absent outcome values are NULL even where the
// column defaults to 0, a REAL stays a REAL, error texts as given. A second completion in the
// same batch still lands on the row afterwards.
TEST_F(LogWriterTest, RowInsertedAndCompletedInOneBatchEqualsInsertThenUpdate) {
  observability::RequestLogUpdate full;
  full.latency_ms = 1234;
  full.status_code = 502;
  full.input_tokens = 300;
  full.output_tokens = 40;
  full.cached_tokens = 7;
  full.cache_read_tokens = 5;
  full.cache_creation_tokens = 2;
  full.ttft_ms = 90;
  full.tpot_ms = 11.5;
  full.error = "upstream said no";
  full.error_source = "upstream";
  observability::RequestLogUpdate partial;
  partial.latency_ms = 3;
  partial.status_code = 200;
  partial.output_tokens = 0;
  const std::vector<observability::RequestLogUpdate> outcomes = {observability::RequestLogUpdate{}, full, partial};

  auto input_for = [](int i) {
    observability::RequestLogInput input;
    input.timestamp = 1000 + i;
    input.session_id = "s" + std::to_string(i);
    input.source_ip = "127.0.0.1";
    input.endpoint = "openai";
    input.provider = "p";
    input.model = "m";
    input.client_model = i % 2 == 0 ? std::optional<std::string>("cm") : std::nullopt;
    input.stream = i % 2 == 1;
    input.api_key_id = 1;
    input.api_key_name = "k";
    input.api_key_value = "sealed";
    return input;
  };
  // Every column but the id, with its storage class.
  auto row_text = [&](int64_t id) {
    auto connection = db.raw();
    auto statement = connection.prepare("SELECT * FROM request_logs WHERE id = ?1");
    statement->bind(1, id);
    EXPECT_TRUE(*statement->step());
    std::string out;
    for (int c = 0; c < statement->column_count(); ++c) {
      if (statement->column_name(c) == "id") continue;
      const auto* text = sqlite3_column_text(statement->handle(), c);
      out += statement->column_name(c) + "=" + std::string(storage::storage_class_name(statement->column_class(c))) +
             ":" + (text != nullptr ? reinterpret_cast<const char*>(text) : "") + ";";
    }
    return out;
  };

  LogWriter writer(db.path());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    const int salt = static_cast<int>(i);
    // Apart: the insert commits first, the completion updates the row in a later batch.
    const LogTicket apart = writer.new_ticket();
    std::vector<LogOperation> insert;
    insert.push_back(observability::insert_row_operation(apart, input_for(salt)));
    ASSERT_EQ(writer.submit(std::move(insert)), SubmitOutcome::Queued);
    ASSERT_TRUE(writer.flush(30s));
    std::vector<LogOperation> complete;
    complete.push_back(observability::completion_operation(apart, outcomes[i]));
    complete.push_back(observability::release_operation(apart));
    ASSERT_EQ(writer.submit(std::move(complete)), SubmitOutcome::Queued);
    ASSERT_TRUE(writer.flush(30s));
    const int64_t apart_id = db.count("SELECT MAX(id) FROM request_logs");

    // Together: both in one group, so in one batch.
    const LogTicket together = writer.new_ticket();
    std::vector<LogOperation> both;
    both.push_back(observability::insert_row_operation(together, input_for(salt)));
    both.push_back(observability::daily_metrics_operation("openai", 1, stream::UsageStats{}, 1000, together));
    both.push_back(observability::completion_operation(together, outcomes[i]));
    both.push_back(observability::release_operation(together));
    ASSERT_EQ(writer.submit(std::move(both)), SubmitOutcome::Queued);
    ASSERT_TRUE(writer.flush(30s));
    const int64_t together_id = db.count("SELECT MAX(id) FROM request_logs");
    ASSERT_EQ(together_id, apart_id + 1);
    EXPECT_EQ(row_text(together_id), row_text(apart_id));
  }

  // Two completions of one row in the batch of its insert: the second one wins, as in order.
  const LogTicket twice = writer.new_ticket();
  std::vector<LogOperation> ops;
  ops.push_back(observability::insert_row_operation(twice, input_for(9)));
  ops.push_back(observability::completion_operation(twice, full));
  ops.push_back(observability::completion_operation(twice, partial));
  ops.push_back(observability::release_operation(twice));
  ASSERT_EQ(writer.submit(std::move(ops)), SubmitOutcome::Queued);
  ASSERT_TRUE(writer.flush(30s));
  EXPECT_EQ(db.scalar("SELECT status_code || '|' || latency_ms || '|' || typeof(error) FROM request_logs "
                      "WHERE id = (SELECT MAX(id) FROM request_logs)"),
            "200|3|null");
  EXPECT_EQ(writer.stats().failed_operations, 0u);
}

// A request's several payload writes in one batch are written as one; its payload row must be
// the one the upserts in order leave: a later body over an earlier one, an absent body keeping
// what an earlier write (in this batch or a committed one) stored, never-given bodies NULL.
TEST_F(LogWriterTest, PayloadWritesOfOneRequestInOneBatchEqualTheUpsertsInOrder) {
  auto texts = [](std::optional<std::string> a, std::optional<std::string> b, std::optional<std::string> c,
                  std::optional<std::string> d) { return observability::PayloadTexts{a, b, c, d}; };
  // Each case: a write committed before (or none), then the writes of one batch.
  struct Case {
    std::optional<observability::PayloadTexts> before;
    std::vector<observability::PayloadTexts> batch;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {texts("req", "up", std::nullopt, std::nullopt), texts(std::nullopt, "up2", std::nullopt, "reply")}},
      {std::nullopt,
       {texts("a", std::nullopt, std::nullopt, std::nullopt), texts(std::nullopt, "b", "c", std::nullopt),
        texts("a2", std::nullopt, std::nullopt, "")}},
      {texts("old", "old-up", "old-resp", "old-reply"), {texts("new", std::nullopt, std::nullopt, std::nullopt),
                                                         texts(std::nullopt, std::nullopt, "resp", std::nullopt)}},
  };
  auto payload_text = [&](int64_t id) {
    auto connection = db.raw();
    auto statement = connection.prepare(
        "SELECT prompt, response, client_request, upstream_request, upstream_response, client_response "
        "FROM request_payloads WHERE request_id = ?1");
    statement->bind(1, id);
    if (!*statement->step()) return std::string("no row");
    std::string out;
    for (int c = 0; c < 6; ++c) {
      auto blob = statement->column_opt_blob(c);
      if (!blob) return std::string("not a blob");
      out += (*blob ? observability::decompress_payload(*blob).value_or("?") : std::string("NULL")) + "|";
    }
    return out;
  };

  LogWriter writer(db.path());
  auto submit = [&](std::vector<LogOperation> ops) {
    ASSERT_EQ(writer.submit(std::move(ops)), SubmitOutcome::Queued);
    ASSERT_TRUE(writer.flush(30s));
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    std::vector<int64_t> ids;
    for (bool together : {false, true}) {
      const LogTicket ticket = writer.new_ticket();
      submit(request(ticket, "m"));
      if (c.before) {
        std::vector<LogOperation> ops;
        ops.push_back(observability::payload_operation(ticket, *c.before));
        submit(std::move(ops));
      }
      std::vector<LogOperation> ops;
      for (const auto& t : c.batch) {
        ops.push_back(observability::payload_operation(ticket, t));
        if (!together) {
          submit(std::move(ops));
          ops.clear();
        }
      }
      ops.push_back(observability::release_operation(ticket));
      submit(std::move(ops));
      ids.push_back(db.count("SELECT MAX(id) FROM request_logs"));
    }
    EXPECT_EQ(payload_text(ids[1]), payload_text(ids[0]));
    EXPECT_NE(payload_text(ids[1]), "no row");
  }
  EXPECT_EQ(writer.stats().failed_operations, 0u);
}

// Storage failing batch after batch warns once per kind of failure in the window, not once per
// failed batch (the window is 10 s; the burst below takes far less).
TEST_F(LogWriterTest, RepeatedFailuresWarnOncePerKind) {
  testkit::register_failing_vfs();
  const std::string uri = testkit::failing_vfs_uri(db.path().string());
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  spdlog::logger& logger = util::log(util::kServerTarget);
  const auto old_level = logger.level();
  logger.set_level(spdlog::level::warn);
  logger.sinks().push_back(sink);
  {
    LogWriter writer(db.path(), [uri] { return storage::open_connection(uri); });
    testkit::fail_wal_writes(true);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(writer.submit(request(writer.new_ticket(), "lost")), SubmitOutcome::Queued);
      ASSERT_TRUE(writer.flush(30s));
    }
    testkit::fail_wal_writes(false);
    EXPECT_EQ(writer.stats().failed_operations, 4u);
  }
  logger.sinks().pop_back();
  logger.set_level(old_level);

  // Each batch failed whole, again, and then as its one operation: three kinds.
  std::map<std::string, int> per_kind;
  for (const auto& line : sink->last_formatted()) {
    const auto open = line.find("request log write failed (");
    if (open == std::string::npos) continue;
    const auto start = open + std::string_view("request log write failed (").size();
    ++per_kind[line.substr(start, line.find(')', start) - start)];
  }
  EXPECT_EQ(per_kind, (std::map<std::string, int>{{"batch", 1}, {"batch retry", 1}, {"request row", 1}}));
}

// On a full disk the write-ahead log can still be overwritten where it already reaches, so
// small commits get through while a large body does not. Each of those small commits used to
// be taken for the end of the failure: a recovery event and two unthrottled log lines every
// time, however full the disk stayed. Now the spell lasts until a write of the kind that
// failed (the body) gets through; one event then tells of it, and each kind of failure warns
// once in the window.
TEST_F(LogWriterTest, FullDiskRecoversOnlyWhenTheKindThatFailedIsWrittenAgain) {
  testkit::register_failing_vfs();
  const std::string uri = testkit::failing_vfs_uri(db.path().string());
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
  spdlog::logger& logger = util::log(util::kServerTarget);
  const auto old_level = logger.level();
  logger.set_level(spdlog::level::info);
  logger.sinks().push_back(sink);

  // Text that compression leaves about as long: the bodies below take their size on disk.
  std::mt19937 random(7);
  auto noise = [&random](std::size_t bytes) {
    std::string text(bytes, ' ');
    for (char& c : text) c = static_cast<char>('!' + random() % 90);
    return text;
  };
  auto with_body = [&](LogTicket ticket, std::size_t body_bytes) {
    std::vector<LogOperation> ops = request(ticket, "bodied");
    observability::RequestLogUpdate update;
    update.status_code = 200;
    ops.push_back(observability::completion_operation(ticket, update));
    observability::PayloadTexts texts;
    texts[3] = noise(body_bytes);
    ops.push_back(observability::payload_operation(ticket, texts));
    ops.push_back(observability::release_operation(ticket));
    return ops;
  };
  auto without_body = [&](LogTicket ticket) {
    std::vector<LogOperation> ops = request(ticket, "small");
    observability::RequestLogUpdate update;
    update.status_code = 200;
    ops.push_back(observability::completion_operation(ticket, update));
    ops.push_back(observability::release_operation(ticket));
    return ops;
  };
  auto recovery_events = [&] {
    return db.count("SELECT COUNT(*) FROM gateway_events WHERE type = 'storage_write_failed'");
  };
  constexpr int kSpells = 3;
  {
    LogWriter writer(db.path(), [uri] { return storage::open_connection(uri); });
    // The log grows to about 1.5 MiB, then a checkpoint copies all of it: the next commit
    // starts the log over from its beginning, within the length the file already has.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(writer.submit(with_body(writer.new_ticket(), 150'000)), SubmitOutcome::Queued);
    ASSERT_TRUE(writer.flush(30s));
    {
      auto other = db.raw();
      auto checkpoint = other.prepare("PRAGMA wal_checkpoint(PASSIVE)");
      ASSERT_TRUE(checkpoint && *checkpoint->step());
      ASSERT_EQ(*checkpoint->column_i64(1), *checkpoint->column_i64(2));  // every frame copied
    }
    testkit::fill_disk(true);
    for (int i = 0; i < kSpells; ++i) {
      // The large body does not fit; its row, its completion and the small request do.
      ASSERT_EQ(writer.submit(with_body(writer.new_ticket(), 3'000'000)), SubmitOutcome::Queued);
      ASSERT_TRUE(writer.flush(30s));
      ASSERT_EQ(writer.submit(without_body(writer.new_ticket())), SubmitOutcome::Queued);
      ASSERT_TRUE(writer.flush(30s));
    }
    EXPECT_TRUE(writer.stats().failing);
    EXPECT_EQ(recovery_events(), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM request_logs WHERE model = 'small' AND status_code = 200"), kSpells);
    testkit::fill_disk(false);

    // A body written again ends the spell, once.
    ASSERT_EQ(writer.submit(with_body(writer.new_ticket(), 1000)), SubmitOutcome::Queued);
    ASSERT_TRUE(writer.flush(30s));
    EXPECT_FALSE(writer.stats().failing);
    ASSERT_EQ(writer.submit(without_body(writer.new_ticket())), SubmitOutcome::Queued);
    ASSERT_TRUE(writer.flush(30s));
  }
  logger.sinks().pop_back();
  logger.set_level(old_level);

  EXPECT_EQ(recovery_events(), 1);
  EXPECT_EQ(db.scalar("SELECT json_extract(details, '$.failedOperations') FROM gateway_events"),
            std::to_string(kSpells));
  std::map<std::string, int> lines;
  for (const auto& line : sink->last_formatted()) {
    if (line.find("work again") != std::string::npos) ++lines["work again"];
    const auto open = line.find("request log write failed (");
    if (open == std::string::npos) continue;
    const auto start = open + std::string_view("request log write failed (").size();
    ++lines[line.substr(start, line.find(')', start) - start)];
  }
  EXPECT_EQ(lines, (std::map<std::string, int>{
                       {"batch", 1}, {"batch retry", 1}, {"request payload", 1}, {"work again", 1}}));
}

// A batch large enough to start the helpers has its checkpoint run by the checkpoint thread:
// the pages reach the database file while the writer keeps its connection open, one asked for
// just before the idle release (which ends that thread) is still run, never left out, and the
// log starts over from its beginning afterwards, as after a checkpoint on the writer thread.
TEST_F(LogWriterTest, CheckpointDueWhileTheHelpersRunIsNeverLeftOut) {
  LogWriter writer(db.path());
  const auto file_before = std::filesystem::file_size(db.path());
  std::promise<void> release;
  ASSERT_EQ(writer.submit(held_until(release)), SubmitOutcome::Queued);
  // 64 requests with 80 KB bodies that do not compress: over 1,000 pages of log in one batch.
  constexpr int kRequests = 64;
  std::uint64_t seed = 7;
  for (int i = 0; i < kRequests; ++i) {
    std::string body(80 * 1024, ' ');
    for (char& c : body) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>('!' + (seed >> 33) % 90);
    }
    const LogTicket ticket = writer.new_ticket();
    auto ops = request(ticket, "m" + std::to_string(i));
    for (auto& op : completion(ticket, 200, body)) ops.push_back(std::move(op));
    ASSERT_EQ(writer.submit(std::move(ops)), SubmitOutcome::Queued);
  }
  release.set_value();
  ASSERT_TRUE(writer.flush(60s));
  std::promise<void> released;
  writer.release_memory([&released] { released.set_value(); });
  released.get_future().wait();
  EXPECT_GT(std::filesystem::file_size(db.path()), file_before + (std::uintmax_t{4} << 20));
  // The log was copied out whole: the next commit starts it over from its beginning.
  const LogTicket next = writer.new_ticket();
  ASSERT_EQ(writer.submit(request(next, "after")), SubmitOutcome::Queued);
  ASSERT_TRUE(writer.flush(30s));
  auto connection = db.raw();
  auto checkpoint = connection.prepare("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(checkpoint && *checkpoint->step());
  EXPECT_LT(*checkpoint->column_i64(1), 100);  // pages in the log
  EXPECT_EQ(rows().size(), static_cast<std::size_t>(kRequests + 1));
  EXPECT_EQ(writer.stats().failed_operations, 0u);
}

// The write-ahead log goes back to its size bound once a checkpoint has copied it out, even after
// one transaction made it larger, and the clean-up, the clear and the compaction leave it empty
// while the writer holds its connection open, as in the gateway.
TEST_F(LogWriterTest, WriteAheadLogIsCutBackAndEmptiedByCleanUpAndCompaction) {
  const std::filesystem::path wal = db.path().string() + "-wal";
  LogWriter writer(db.path());
  auto run = [&](std::string sql) {
    LogOperation op;
    op.kind = "sql";
    op.apply = [sql = std::move(sql)](observability::LogWriteScope& scope) {
      return scope.connection().execute_batch(sql);
    };
    std::vector<LogOperation> ops;
    ops.push_back(std::move(op));
    ASSERT_EQ(writer.submit(std::move(ops)), SubmitOutcome::Queued);
    ASSERT_TRUE(writer.flush(60s));
    ASSERT_EQ(writer.stats().failed_operations, 0u);
  };
  // 72 MiB in one transaction: no checkpoint can run inside it, so the log outgrows the bound.
  run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 72) "
      "INSERT INTO gateway_events (created_at, type, details) SELECT i, 'big', randomblob(1048576) FROM n");
  EXPECT_GT(std::filesystem::file_size(wal), std::uintmax_t{72} << 20);
  // Deleting them rewrites as many pages (freed pages are zeroed).
  run("DELETE FROM gateway_events WHERE type = 'big'");
  EXPECT_GT(std::filesystem::file_size(wal), std::uintmax_t{64} << 20);
  // The next commit starts the log over (its pages were checkpointed) and cuts the file back.
  run("INSERT INTO gateway_events (created_at, type) VALUES (1, 'small')");
  EXPECT_LE(std::filesystem::file_size(wal), std::uintmax_t{64} << 20);

  using Step = std::function<bool()>;
  const std::vector<std::pair<std::string, Step>> steps = {
      {"cleanup", [&] { return static_cast<bool>(observability::cleanup_logs_before(db.path(), 5000)); }},
      {"clear", [&] { return static_cast<bool>(observability::clear_all_logs(db.path())); }},
      {"compact", [&] { return static_cast<bool>(observability::compact_database(db.path())); }},
  };
  for (const auto& [name, step] : steps) {
    for (int i = 0; i < 50; ++i) ASSERT_EQ(writer.submit(request(writer.new_ticket(), name)), SubmitOutcome::Queued);
    ASSERT_TRUE(writer.flush(30s));
    ASSERT_GT(std::filesystem::file_size(wal), 0u) << name;
    ASSERT_TRUE(step()) << name;
    EXPECT_EQ(std::filesystem::file_size(wal), 0u) << name;
  }
  EXPECT_EQ(db.scalar("PRAGMA journal_size_limit"), std::to_string(storage::kWalSizeLimitBytes));
}

}  // namespace
