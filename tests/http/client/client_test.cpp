// The outbound client against the fake upstream on 127.0.0.1: whole and streamed
// bodies, backpressure, cancellation, connection reuse, timeouts, refusals and headers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>
#include <thread>

#include "client_fixture.h"
#include "core/util/text.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testkit::AnswerEnd;
using testkit::UpstreamAnswer;

// Reads the body chunk by chunk; the error text replaces the body when reading fails.
struct Drained {
  std::string body;
  std::size_t chunks = 0;
  std::optional<std::string> error;
};

asio::awaitable<Drained> drain(http::ClientResponse& res) {
  Drained out;
  for (;;) {
    auto chunk = co_await res.next_chunk();
    if (!chunk) {
      out.error = chunk.error().message;
      co_return out;
    }
    if (!*chunk) co_return out;
    EXPECT_FALSE((*chunk)->empty());
    out.body += **chunk;
    ++out.chunks;
  }
}

TEST_F(ClientTest, JsonPostIsReadWholeAndSentAsGiven) {
  upstream.push(UpstreamAnswer::anthropic_message("hello").header("X-Request-Id", "req_1"));
  const std::string body = R"({"model":"m","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
  run([&]() -> asio::awaitable<void> {
    util::HeaderMap headers;
    headers.append("Content-Type", "application/json");
    headers.append("x-api-key", "k1");
    http::ClientRequest request{.method = http::Method::post,
                                .url = upstream.url("/v1/messages?beta=true"),
                                .headers = std::move(headers),
                                .body = body};
    auto res = co_await client().send(std::move(request));
    EXPECT_TRUE(res) << res.error().message;
    if (!res) co_return;
    EXPECT_EQ(res->status(), 200u);
    EXPECT_EQ(*res->headers().first("x-request-id"), "req_1");
    EXPECT_EQ(*res->headers().first("content-type"), "application/json");
    for (const auto& [name, value] : res->headers()) EXPECT_EQ(name, util::ascii_lower(name));
    auto whole = co_await res->read_all();
    EXPECT_TRUE(whole);
    if (whole) {
      EXPECT_EQ(util::Json::parse(*whole)["content"][0]["text"].get<std::string>(), "hello");
    }
  });
  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-api-key"), "k1");
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(body.size()));
  EXPECT_FALSE(seen[0].header("accept-encoding"));
  EXPECT_FALSE(seen[0].header("expect"));
}

// Bodies on both sides of the size libcurl sends apart from the head, and past the largest
// buffer it sends from, arrive whole and in order, one after another on one connection (each
// call sizes the buffer anew on a reused handle).
TEST_F(ClientTest, RequestBodiesOfEverySizeArriveWhole) {
  upstream.set_responder([](const testkit::UpstreamRequest&) { return UpstreamAnswer::json(200, "{}"); });
  std::vector<std::string> bodies;
  for (std::size_t size : {std::size_t{1000}, std::size_t{64 * 1024 - 1}, std::size_t{64 * 1024},
                           std::size_t{192 * 1024}, std::size_t{5 * 1024 * 1024 + 3}, std::size_t{70 * 1024}}) {
    std::string body;
    body.reserve(size + 16);
    for (std::size_t n = 0; body.size() < size; ++n) body += fmt::format("{},", n);
    body.resize(size);
    bodies.push_back(std::move(body));
  }
  for (const std::string& body : bodies) {
    run([&]() -> asio::awaitable<void> {
      http::ClientRequest request{.method = http::Method::post, .url = upstream.url("/sized"), .body = body};
      auto res = co_await client().send(std::move(request));
      EXPECT_TRUE(res) << res.error().message;
      if (res) {
        EXPECT_EQ(res->status(), 200u);
        EXPECT_TRUE(co_await res->read_all());
      }
    });
  }
  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(fmt::format("body of {} bytes", bodies[i].size()));
    EXPECT_EQ(seen[i].header("content-length"), std::to_string(bodies[i].size()));
    EXPECT_TRUE(seen[i].body == bodies[i]);
    EXPECT_FALSE(seen[i].header("expect"));
    EXPECT_EQ(seen[i].peer, seen[0].peer);
  }
}

// Statuses, bodies and framing pass through unchanged: no redirect is followed and no
// content coding is undone.
TEST_F(ClientTest, StatusesAndBodiesPassThroughUnchanged) {
  const std::string gzip_bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01\x00\x00\xff\xff", 15);
  struct Case {
    std::string name;
    UpstreamAnswer answer;
    http::Method method;
    unsigned status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"html error page", UpstreamAnswer::html(502, "<html><body>Bad gateway</body></html>"), http::Method::post, 502,
       "<html><body>Bad gateway</body></html>"},
      {"openai error", UpstreamAnswer::openai_error(429, "rate_limit_exceeded", "slow down"), http::Method::post, 429,
       R"({"error":{"code":null,"message":"slow down","param":null,"type":"rate_limit_exceeded"}})"},
      {"redirect not followed", UpstreamAnswer::text(302, "moved").header("location", "/elsewhere"),
       http::Method::get, 302, "moved"},
      {"gzip body kept as sent", UpstreamAnswer::text(200, gzip_bytes, "application/json").header("content-encoding", "gzip"),
       http::Method::get, 200, gzip_bytes},
      {"empty 204", UpstreamAnswer::text(204, ""), http::Method::delete_, 204, ""},
      {"head", UpstreamAnswer::json(200, "{}"), http::Method::head, 200, ""},
      {"chunked json", [] {
         auto a = UpstreamAnswer::json(200, R"({"a":1})");
         a.chunked = true;
         return a;
       }(),
       http::Method::put, 200, R"({"a":1})"},
  };
  for (auto& c : cases) upstream.push(c.answer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      http::ClientRequest request{.method = c.method, .url = upstream.url("/x")};
      auto res = co_await client().send(std::move(request));
      EXPECT_TRUE(res) << res.error().message;
      if (!res) co_return;
      EXPECT_EQ(res->status(), c.status);
      auto whole = co_await res->read_all();
      EXPECT_TRUE(whole) << whole.error().message;
      if (whole) {
        EXPECT_EQ(*whole, c.body);
      }
    });
  }
  EXPECT_EQ(upstream.request_count(), cases.size());
}

TEST_F(ClientTest, SseStreamArrivesChunkByChunkBeforeTheUpstreamEnds) {
  std::string stream;
  std::vector<std::size_t> cuts;
  for (int i = 0; i < 300; ++i) {
    stream += fmt::format("event: delta\ndata: {{\"i\":{}}}\n\n", i);
    cuts.push_back(stream.size());
  }
  const std::size_t before_last = cuts[298];
  auto answer = UpstreamAnswer::sse(stream, cuts);
  ASSERT_EQ(answer.pieces.size(), 300u);
  answer.hold_before = 299;  // the last event waits for release()
  upstream.push(answer);
  run([&]() -> asio::awaitable<void> {
    http::ClientRequest request{.url = upstream.url("/stream")};
    auto res = co_await client().send(std::move(request));
    EXPECT_TRUE(res);
    if (!res) co_return;
    EXPECT_EQ(*res->headers().first("content-type"), "text/event-stream");
    std::string got;
    // Everything but the held last event must arrive while the upstream waits.
    while (got.size() < before_last) {
      auto chunk = co_await res->next_chunk();
      EXPECT_TRUE(chunk && *chunk);
      if (!chunk || !*chunk) co_return;
      if (got.empty()) {
        EXPECT_LT(upstream.bytes_sent(0), stream.size());
      }
      got += **chunk;
    }
    EXPECT_EQ(got, stream.substr(0, before_last));
    EXPECT_EQ(upstream.answer_end(0), AnswerEnd::running);
    upstream.release();
    auto rest = co_await drain(*res);
    EXPECT_FALSE(rest.error);
    EXPECT_EQ(got + rest.body, stream);
  });
  EXPECT_EQ(upstream.wait_for_end(0), AnswerEnd::complete);
}

TEST_F(ClientTest, BytesThatArriveTogetherReachTheReaderAsOneChunk) {
  // One write of the provider larger than what libcurl reads from the socket at a time: the
  // waiting reader gets it as one chunk, not as libcurl's separate reads.
  std::string stream;
  while (stream.size() < 40 * 1024) stream += fmt::format("data: {{\"i\":{}}}\n\n", stream.size());
  const std::size_t first_piece = stream.size();
  stream += "data: [DONE]\n\n";
  auto answer = UpstreamAnswer::sse(stream, {first_piece});
  answer.hold_before = 1;  // the last event waits for release()
  upstream.push(answer);
  run([&]() -> asio::awaitable<void> {
    auto begun = co_await get_first_chunk("/stream");
    if (!begun) co_return;
    EXPECT_EQ(begun->first, stream.substr(0, first_piece));
    upstream.release();
    auto rest = co_await drain(begun->response);
    EXPECT_FALSE(rest.error);
    EXPECT_EQ(begun->first + rest.body, stream);
  });
}

TEST_F(ClientTest, OneByteChunksAndCutStreams) {
  const std::string stream = "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"
                             "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  const std::size_t terminal = stream.find("event: message_stop");
  struct Case {
    std::string name;
    UpstreamAnswer answer;
    std::string body;
    bool fails;
  };
  std::vector<Case> cases = {
      {"one byte per piece", UpstreamAnswer::sse_bytewise(stream), stream, false},
      {"cut before the terminal event", UpstreamAnswer::sse(stream, {10, terminal}).cut_at(terminal),
       stream.substr(0, terminal), true},
      {"cut after the terminal event", UpstreamAnswer::sse(stream, {terminal}).cut_at(stream.size()), stream, true},
  };
  for (auto& c : cases) upstream.push(c.answer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      http::ClientRequest request{.url = upstream.url("/stream")};
      auto res = co_await client().send(std::move(request));
      EXPECT_TRUE(res);
      if (!res) co_return;
      auto got = co_await drain(*res);
      EXPECT_EQ(got.body, c.body);
      EXPECT_EQ(got.error.has_value(), c.fails);
    });
  }
}

TEST_F(ClientTest, PausedReaderDoesNotMakeTheClientBufferTheStream) {
  const std::size_t total = 64 * 1024 * 1024;
  upstream.push(UpstreamAnswer::filler(total));
  run([&]() -> asio::awaitable<void> {
    auto begun = co_await get_first_chunk("/large");
    if (!begun) co_return;
    // Stop reading until the upstream can write no more.
    std::size_t last = 0;
    int still = 0;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 400 && still < 6; ++i) {
      pause.expires_after(50ms);
      co_await pause.async_wait(asio::use_awaitable);
      std::size_t now = upstream.bytes_sent(0);
      still = now == last ? still + 1 : 0;
      last = now;
    }
    EXPECT_LT(upstream.bytes_sent(0), total) << "the client took the whole body while its reader paused";
    // Resuming delivers every byte, in order.
    std::size_t offset = 0;
    bool intact = true;
    auto check = [&](const std::string& piece) {
      for (char c : piece) {
        if (c != testkit::filler_byte(offset)) intact = false;
        ++offset;
      }
    };
    check(begun->first);
    for (;;) {
      auto chunk = co_await begun->response.next_chunk();
      EXPECT_TRUE(chunk);
      if (!chunk || !*chunk) break;
      EXPECT_LE((*chunk)->size(), client().options().max_buffered_body + 64 * 1024);
      check(**chunk);
    }
    EXPECT_EQ(offset, total);
    EXPECT_TRUE(intact);
  });
}

TEST_F(ClientTest, DroppingTheCallClosesTheUpstreamConnection) {
  upstream.push(UpstreamAnswer::sse("event: ping\ndata: {}\n\n").then_silence());
  upstream.push(UpstreamAnswer::sse("event: ping\ndata: {}\n\n").then_silence());
  upstream.push(UpstreamAnswer::none());
  // Dropped after the first chunk.
  run([&]() -> asio::awaitable<void> {
    http::ClientRequest request{.url = upstream.url("/a")};
    auto res = co_await client().send(std::move(request));
    EXPECT_TRUE(res);
    if (!res) co_return;
    auto chunk = co_await res->next_chunk();
    EXPECT_TRUE(chunk && *chunk);
  });
  EXPECT_EQ(upstream.wait_for_end(0), AnswerEnd::client_left);
  // Cancelled explicitly: later reads fail.
  run([&]() -> asio::awaitable<void> {
    http::ClientRequest request{.url = upstream.url("/b")};
    auto res = co_await client().send(std::move(request));
    EXPECT_TRUE(res);
    if (!res) co_return;
    res->cancel();
    auto chunk = co_await res->next_chunk();
    // The first piece may already be buffered; the call still ends in an error.
    if (chunk && *chunk) chunk = co_await res->next_chunk();
    EXPECT_FALSE(chunk);
  });
  EXPECT_EQ(upstream.wait_for_end(1), AnswerEnd::client_left);
  // The coroutine waiting for the head is cancelled.
  std::string outcome = run_text([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto call = [&]() -> asio::awaitable<std::string> {
      http::ClientRequest request{.url = upstream.url("/c")};
      auto res = co_await client().send(std::move(request));
      co_return res ? std::string("answered") : res.error().message;
    };
    // Cancelled once the upstream holds the request.
    auto upstream_has_it = [&]() -> asio::awaitable<void> {
      asio::steady_timer poll(ex);
      for (int i = 0; i < 2000 && upstream.request_count() < 3; ++i) {
        poll.expires_after(5ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
    };
    auto [order, e1, text, e2] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, call(), asio::deferred),
                                                         asio::co_spawn(ex, upstream_has_it(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return order[0] == 0 ? "finished first: " + text : text;
  });
  EXPECT_EQ(outcome, "the call was cancelled");
  EXPECT_EQ(upstream.wait_for_end(2), AnswerEnd::client_left);
}

TEST_F(ClientTest, SequentialCallsReuseOneConnection) {
  upstream.push(UpstreamAnswer::json(200, "{}"));
  upstream.push(UpstreamAnswer::json(200, "{}"));
  for (int i = 0; i < 2; ++i) {
    run([&]() -> asio::awaitable<void> {
      http::ClientRequest request{.url = upstream.url("/reuse")};
      auto res = co_await client().send(std::move(request));
      EXPECT_TRUE(res);
      if (res) {
        EXPECT_TRUE(co_await res->read_all());
      }
    });
  }
  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].peer, seen[1].peer);
}

// Each worker has its own connection pool: calls made on one worker reuse its connection,
// and a call on another worker never borrows it.
TEST_F(ClientTest, EachWorkerCallsThroughItsOwnConnections) {
  upstream.set_responder([](const testkit::UpstreamRequest&) { return UpstreamAnswer::json(200, "{}"); });
  rt.start();
  for (unsigned worker : {0u, 0u, 1u, 1u, 0u}) {
    EXPECT_EQ(asio::co_spawn(rt.worker(worker), get_read_whole("/which"), asio::use_future).get(), "");
  }
  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].peer, seen[1].peer);
  EXPECT_EQ(seen[2].peer, seen[3].peer);
  EXPECT_NE(seen[0].peer, seen[2].peer);
  EXPECT_EQ(seen[4].peer, seen[0].peer);
}

// The connections of a burst of calls stay when the worker's calls then come one at a time,
// so the next burst reuses them instead of opening new ones (libcurl's own bound, four per
// call in progress, would close all but four).
TEST_F(ClientTest, ConnectionsOfABurstAreKeptForTheNextBurst) {
  upstream.set_responder([](const testkit::UpstreamRequest&) { return UpstreamAnswer::json(200, "{}"); });
  rt.start();
  constexpr int kBurst = 8;
  EXPECT_EQ(calls_at_once(kBurst, "/burst"), "");
  const std::size_t first_burst = connections_from(0);
  ASSERT_GT(first_burst, 4u);
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(call_alone("/burst"), "");
  EXPECT_EQ(calls_at_once(kBurst, "/burst"), "");
  const std::size_t second_burst = connections_from(2 * kBurst);
  EXPECT_EQ(connections_from(0), std::max(first_burst, second_burst));
}

// A worker keeps as many connections as it had calls in progress at once lately, however few
// it keeps idle otherwise: batches of calls that all end before the next batch starts (as a
// busy gateway's calls end together when it reads a batch of answers in one turn) go over the
// connections of the first batch, however many batches come. Once that peak lies further back
// than the client remembers, the connections above the idle ones it keeps close as calls end.
TEST_F(ClientTest, ConnectionsAreKeptUpToTheRecentPeakOfCallsInProgress) {
  upstream.set_responder([](const testkit::UpstreamRequest&) { return UpstreamAnswer::json(200, "{}"); });
  rt.start();
  constexpr int kAtOnce = 12;
  constexpr std::size_t kKept = 2;
  http::ClientOptions options;
  options.kept_connections = kKept;
  ASSERT_TRUE(use_client(options));
  EXPECT_EQ(calls_at_once(kAtOnce, "/batch"), "");
  const std::size_t peak = connections_from(0);
  ASSERT_GT(peak, kKept + 4);
  for (int batch = 0; batch < 6; ++batch) {
    EXPECT_EQ(call_alone("/alone"), "");
    EXPECT_EQ(calls_at_once(kAtOnce, "/batch"), "");
  }
  EXPECT_EQ(connections_from(0), peak);

  options.peak_memory = 20ms;
  ASSERT_TRUE(use_client(options));
  const std::size_t before = upstream.request_count();
  EXPECT_EQ(calls_at_once(kAtOnce, "/batch"), "");
  const std::size_t second_peak = connections_from(before);
  ASSERT_GT(second_peak, kKept);
  std::this_thread::sleep_for(3 * options.peak_memory);  // the peak is forgotten after two
  for (std::size_t i = 0; i < second_peak; ++i) EXPECT_EQ(call_alone("/alone"), "");
  EXPECT_EQ(calls_at_once(kAtOnce, "/batch"), "");
  // Of the last batch's connections, only the kept ones were there before it.
  const std::size_t last_batch = connections_from(before + kAtOnce + second_peak);
  EXPECT_EQ(connections_from(before), second_peak + last_batch - kKept);
}

// The idle connections kept come beside those in use: a worker with more calls in progress
// than that keeps the connection of each call that ends for its next call, instead of closing
// it and connecting anew (under 200 client connections the gateway connected to its provider
// for a third of its requests).
TEST_F(ClientTest, ABusyWorkerKeepsTheConnectionOfACallThatEnds) {
  http::ClientOptions options;
  options.kept_connections = 2;
  ASSERT_TRUE(use_client(options));
  upstream.set_responder([](const testkit::UpstreamRequest& req) {
    UpstreamAnswer answer = UpstreamAnswer::json(200, "{}");
    if (req.target == "/held") answer.hold_before = 0;
    return answer;
  });
  rt.start();
  constexpr std::size_t kHeld = 4;
  std::vector<std::future<std::string>> held;
  for (std::size_t i = 0; i < kHeld; ++i) {
    held.push_back(asio::co_spawn(rt.worker(0), get_read_whole("/held"), asio::use_future));
  }
  ASSERT_TRUE(upstream.wait_for_requests(kHeld));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(asio::co_spawn(rt.worker(0), get_read_whole("/quick"), asio::use_future).get(), "");
  }
  upstream.release();
  for (auto& call : held) EXPECT_EQ(call.get(), "");
  EXPECT_EQ(connections_from(kHeld), 1u);
}

TEST_F(ClientTest, ManyConcurrentCallsEachGetTheirOwnAnswer) {
  upstream.set_responder([](const testkit::UpstreamRequest& req) { return UpstreamAnswer::json(200, req.body); });
  constexpr int kCalls = 40;
  auto one = [this](int i) {
    std::string body = fmt::format(R"({{"call":{}}})", i);
    http::ClientRequest request{.method = http::Method::post, .url = upstream.url("/echo"), .body = body};
    return answer_mismatch(std::move(request), std::move(body));
  };
  rt.start();
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kCalls; ++i) results.push_back(asio::co_spawn(rt.executor(), one(i), asio::use_future));
  std::string failures;
  for (auto& r : results) failures += r.get();
  EXPECT_EQ(failures, "");
  EXPECT_EQ(upstream.request_count(), static_cast<std::size_t>(kCalls));
}

// Every worker keeps the URLs it parsed, up to a bound, and starts afresh past it. Calls to
// more distinct URLs than that, all from worker 0, are all in flight at once (the provider
// holds every answer until the last call has arrived), so the table is emptied while earlier
// transfers still use URLs from it: each call must still reach its own path.
TEST_F(ClientTest, CallsToMoreUrlsThanAWorkerKeepsEachReachTheirOwnPath) {
  upstream.set_responder([](const testkit::UpstreamRequest& req) {
    UpstreamAnswer answer = UpstreamAnswer::json(200, req.target);
    answer.hold_before = 0;
    return answer;
  });
  // Above the bound, yet few enough connections for a default limit of open files.
  constexpr int kCalls = 100;
  auto one = [this](int i) {
    std::string path = fmt::format("/url/{}?n={}", i, i);
    http::ClientRequest request{.url = upstream.url(path)};
    return answer_mismatch(std::move(request), std::move(path));
  };
  rt.start();
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kCalls; ++i) results.push_back(asio::co_spawn(rt.executor(), one(i), asio::use_future));
  EXPECT_TRUE(upstream.wait_for_requests(kCalls, 30s)) << upstream.request_count();
  upstream.release();
  std::string failures;
  for (auto& r : results) failures += r.get();
  EXPECT_EQ(failures, "");
}

TEST_F(ClientTest, PerCallTimeoutFires) {
  upstream.push(UpstreamAnswer::none());
  upstream.push(UpstreamAnswer::head_then_silence());
  run([&]() -> asio::awaitable<void> {
    http::ClientRequest request{.url = upstream.url("/hang"), .timeout = 200ms};
    auto res = co_await client().send(std::move(request));
    EXPECT_FALSE(res);
    if (!res) {
      EXPECT_NE(res.error().message.find("timed out"), std::string::npos) << res.error().message;
    }
  });
  EXPECT_EQ(upstream.wait_for_end(0), AnswerEnd::client_left);
  run([&]() -> asio::awaitable<void> {
    http::ClientRequest request{.url = upstream.url("/silence"), .timeout = 200ms};
    auto res = co_await client().send(std::move(request));
    EXPECT_TRUE(res);
    if (!res) co_return;
    auto body = co_await res->read_all();
    EXPECT_FALSE(body);
    if (!body) {
      EXPECT_NE(body.error().message.find("timed out"), std::string::npos) << body.error().message;
    }
  });
  EXPECT_EQ(upstream.wait_for_end(1), AnswerEnd::client_left);
}

TEST_F(ClientTest, UnreachablePortGivesLibcurlText) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  run([&]() -> asio::awaitable<void> {
    http::ClientRequest request{.url = fmt::format("http://127.0.0.1:{}/x", port)};
    auto res = co_await client().send(std::move(request));
    EXPECT_FALSE(res);
    if (res) co_return;
    const std::string& text = res.error().message;
    EXPECT_NE(text.find("Failed to connect to 127.0.0.1 port " + std::to_string(port)), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
  });
}

// Connection attempts libcurl gives up on (it closes them without a word), connections a
// provider cuts and a kept connection take turns on one worker: each call gets its own outcome,
// the kept connection serves every call between cuts, and the client holds no descriptor beyond
// its kept connection's (a watch left on a closed attempt would keep it open in its duplicate).
TEST_F(ClientTest, AbandonedAttemptsAndCutConnectionsLeaveNoDescriptorsBehind) {
  // A listener whose backlog is full and never accepts leaves a connection attempt waiting.
  asio::io_context io;
  asio::ip::tcp::acceptor full(io, {asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  std::vector<asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 2; ++i) {
    asio::ip::tcp::socket& filler = fillers.emplace_back(io);
    filler.open(asio::ip::tcp::v4());
    filler.non_blocking(true);
    // The backlog takes the first; the next one waits (a connect of Asio's own would wait too).
    const auto to = full.local_endpoint();
    ::connect(filler.native_handle(), to.data(), static_cast<socklen_t>(to.size()));
  }
  const std::string waiting_url = fmt::format("http://127.0.0.1:{}/", full.local_endpoint().port());
  http::ClientOptions options;
  options.connect_timeout = 100ms;
  ASSERT_TRUE(use_client(options));
  upstream.set_responder([](const testkit::UpstreamRequest& req) {
    if (req.target == "/cut") return UpstreamAnswer::text(200, "cut short").cut_at(3);
    return UpstreamAnswer::json(200, "{}");
  });
  rt.start();
  auto open_descriptors = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
  };
  EXPECT_EQ(call_alone("/kept"), "");
  const std::size_t before = open_descriptors();
  for (int round = 0; round < 4; ++round) {
    const std::string waited = asio::co_spawn(rt.worker(0), [&]() -> asio::awaitable<std::string> {
      http::ClientRequest request{.url = waiting_url};
      auto res = co_await client().send(std::move(request));
      co_return res ? std::string("answered") : res.error().message;
    }, asio::use_future).get();
    // libcurl words the same connect timeout by where it noticed it: "... Timeout was
    // reached", "Connection timeout after 100 ms" or "Connection timed out after ...".
    const std::string lowered = util::ascii_lower(waited);
    EXPECT_TRUE(lowered.find("timeout") != std::string::npos || lowered.find("timed out") != std::string::npos)
        << waited;
    EXPECT_NE(call_alone("/cut"), "");
    EXPECT_EQ(call_alone("/kept"), "");
    EXPECT_EQ(call_alone("/kept"), "");
  }
  EXPECT_EQ(open_descriptors(), before);
  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 13u);
  for (std::size_t cut = 1; cut < seen.size(); cut += 3) {
    EXPECT_EQ(seen[cut - 1].peer, seen[cut].peer) << "the cut call came over the kept connection";
    EXPECT_NE(seen[cut].peer, seen[cut + 1].peer);
    EXPECT_EQ(seen[cut + 1].peer, seen[cut + 2].peer) << "the next connection is kept in turn";
  }
}

TEST_F(ClientTest, OnlyHttpAndHttpsUrlsAreSent) {
  const std::string hostport = fmt::format("127.0.0.1:{}", upstream.port());
  struct Case {
    std::string url;
    std::string error_part;
  };
  std::vector<Case> cases = {
      {"file:///etc/passwd", "Protocol \"file\" not supported"},
      {"example", "URL rejected"},
      {hostport + "/v1/messages", "URL rejected"},
      {"ftp://" + hostport + "/x", "Protocol \"ftp\" not supported"},
      {"gopher://" + hostport + "/x", "Protocol \"gopher\" not supported"},
      {"", "URL rejected"},
      {"http://", "URL rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    run([&]() -> asio::awaitable<void> {
      http::ClientRequest request{.method = http::Method::post, .url = c.url, .body = "{}"};
      auto res = co_await client().send(std::move(request));
      EXPECT_FALSE(res);
      if (!res) {
        EXPECT_NE(res.error().message.find(c.error_part), std::string::npos) << res.error().message;
      }
    });
  }
  EXPECT_EQ(upstream.request_count(), 0u);
  // Scheme names are case-insensitive.
  upstream.push(UpstreamAnswer::json(200, "{}"));
  run([&]() -> asio::awaitable<void> {
    http::ClientRequest request{.url = "HTTP://" + hostport + "/upper"};
    auto res = co_await client().send(std::move(request));
    EXPECT_TRUE(res) << res.error().message;
  });
}

TEST_F(ClientTest, InvalidHeadersAreSkippedNeverInjected) {
  upstream.push(UpstreamAnswer::json(200, "{}"));
  run([&]() -> asio::awaitable<void> {
    util::HeaderMap headers;
    headers.append("x-good", "1");
    headers.append("bad name", "2");
    headers.append("x-inject", "a\r\nx-evil: 1");
    headers.append("x-nul", std::string("a\0b", 3));
    headers.append("x-empty", "");
    headers.append("x-utf8", "caf\xc3\xa9");
    headers.append("content-length", "5");
    headers.append("transfer-encoding", "chunked");
    headers.append("accept", "application/json");
    http::ClientRequest request{
        .method = http::Method::post, .url = upstream.url("/h"), .headers = headers, .body = "{\"a\":1}"};
    auto res = co_await client().send(std::move(request));
    EXPECT_TRUE(res);
  });
  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.header("x-good"), "1");
  EXPECT_EQ(r.header("x-empty"), "");
  EXPECT_EQ(r.header("x-utf8"), "caf\xc3\xa9");
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_EQ(r.header_count("accept"), 1u);
  EXPECT_EQ(r.header("content-length"), "7");
  EXPECT_EQ(r.body, "{\"a\":1}");
  for (const char* name : {"bad name", "x-inject", "x-evil", "x-nul", "transfer-encoding", "content-type"}) {
    EXPECT_FALSE(r.header(name)) << name;
  }
}

// Reads a request's head (up to the blank line) from a raw provider's connection; false when
// the connection ends or fails first.
bool read_request_head(asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
  std::string seen;
  char buf[4096];
  while (seen.find("\r\n\r\n") == std::string::npos) {
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) return false;
    seen.append(buf, n);
  }
  return true;
}

// A raw upstream that answers one connection with fixed bytes.
class RawUpstream {
 public:
  explicit RawUpstream(std::string reply)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || !read_request_head(socket, ec)) return;
      asio::write(socket, asio::buffer(reply_), ec);
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    });
  }
  ~RawUpstream() { thread_.join(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string reply_;
  std::thread thread_;
};

// A provider that answers the first request it reads and then, on the same kept-alive
// connection or any later one, reads each request whole and closes without a word: what a
// provider that crashed or timed out mid-request looks like to the client.
class AnswersOnceUpstream {
 public:
  AnswersOnceUpstream() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        serve(socket);
      }
    });
  }
  ~AnswersOnceUpstream() {
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }
  int requests() const { return requests_; }

 private:
  void serve(asio::ip::tcp::socket& socket) {
    std::string seen;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      auto head_end = seen.find("\r\n\r\n");
      while (head_end == std::string::npos) {
        std::size_t n = socket.read_some(asio::buffer(buf), ec);
        if (ec) return;
        seen.append(buf, n);
        head_end = seen.find("\r\n\r\n");
      }
      std::size_t length = 0;
      std::string head = util::ascii_lower(seen.substr(0, head_end));
      if (auto at = head.find("content-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 15));
      }
      while (seen.size() < head_end + 4 + length) {
        std::size_t n = socket.read_some(asio::buffer(buf), ec);
        if (ec) return;
        seen.append(buf, n);
      }
      seen.erase(0, head_end + 4 + length);
      if (++requests_ > 1) {
        socket.close(ec);
        return;
      }
      static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      asio::write(socket, asio::buffer(kReply), ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST_F(ClientTest, RequestThatReachedTheProviderIsNeverSentAgain) {
  struct Case {
    http::Method method;
    std::string body;
  };
  const Case cases[] = {
      {http::Method::post, R"({"prompt":"run me once"})"},
      {http::Method::post, std::string(256 * 1024, 'x')},
      {http::Method::get, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} with {} body bytes", boost::beast::http::to_string(c.method), c.body.size()));
    AnswersOnceUpstream provider;
    // The first call leaves a kept-alive connection, which the second reuses.
    run([&]() -> asio::awaitable<void> {
      http::ClientRequest first{.method = c.method, .url = provider.url("/first"), .body = c.body};
      auto res = co_await client().send(std::move(first));
      EXPECT_TRUE(res) << res.error().message;
      if (res) {
        EXPECT_EQ(*co_await res->read_all(), "ok");
      }
      http::ClientRequest second{.method = c.method, .url = provider.url("/second"), .body = c.body};
      auto failed = co_await client().send(std::move(second));
      EXPECT_FALSE(failed);
      if (!failed) co_return;
      EXPECT_EQ(failed.error().message,
                "the connection closed before a reply arrived; the request was not sent again");
    });
    // Each request arrived once (libcurl may have opened a fresh connection for a second
    // try, but nothing was sent on it).
    EXPECT_EQ(provider.requests(), 2);
  }
}

// A provider that answers each request and then closes the connection without saying so
// in the reply: libcurl keeps each connection, finds it closed at the next call and opens a
// new one, which may get the closed one's descriptor number.
class ClosesAfterEachReply {
 public:
  ClosesAfterEachReply() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (int served = 0;; ++served) {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        if (read_request_head(socket, ec)) {
          const std::string body = fmt::format("answer {}", served);
          asio::write(socket, asio::buffer(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}",
                                                       body.size(), body)),
                      ec);
        }
        socket.close(ec);
        {
          std::lock_guard lock(mutex_);
          closed_ = served + 1;
        }
        changed_.notify_all();
      }
    });
  }
  ~ClosesAfterEachReply() {
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", acceptor_.local_endpoint().port()); }
  void wait_closed(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ >= count; });
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int closed_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The watch of a kept connection's socket outlives the call; a closed connection must take
// its watch along, or a new connection on the same descriptor number is never heard.
TEST_F(ClientTest, CallsAfterTheProviderClosedKeptConnectionsAreAnswered) {
  ClosesAfterEachReply provider;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(fmt::format("call {}", i));
    const std::string text = run_text([&]() -> asio::awaitable<std::string> {
      http::ClientRequest request{.method = http::Method::get, .url = provider.url()};
      auto sending = client().send(std::move(request));
      auto res = co_await std::move(sending);
      if (!res) co_return "failed: " + res.error().message;
      auto reading = res->read_all();
      auto body = co_await std::move(reading);
      if (!body) co_return "failed: " + body.error().message;
      co_return *body;
    });
    EXPECT_EQ(text, fmt::format("answer {}", i));
    provider.wait_closed(i + 1);
  }
}

// A provider that answers one request on one kept-alive connection, then waits for the
// client to close that connection.
class KeptUntilClosed {
 public:
  KeptUntilClosed() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_ || !read_request_head(socket, ec)) return;
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
      char buf[4096];
      while (!ec) socket.read_some(asio::buffer(buf), ec);  // until the client closes
      closed_.set_value();
    });
  }
  ~KeptUntilClosed() {
    stopping_ = true;
    acceptor_.close();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", acceptor_.local_endpoint().port()); }
  bool closed_within(std::chrono::milliseconds limit) {
    return closed_future_.wait_for(limit) == std::future_status::ready;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::promise<void> closed_;
  std::future<void> closed_future_ = closed_.get_future();
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A client that keeps four idle connections closes one of the older ones when a fifth comes
// back: its provider sees it closed, though its socket was watched.
TEST_F(ClientTest, AConnectionLibcurlDropsFromItsCacheClosesAtTheProvider) {
  http::ClientOptions options;
  options.kept_connections = 4;
  ASSERT_TRUE(use_client(options));
  std::vector<std::unique_ptr<KeptUntilClosed>> providers;
  for (int i = 0; i < 5; ++i) providers.push_back(std::make_unique<KeptUntilClosed>());
  for (auto& provider : providers) {
    // libcurl tells which connection is older by when each was last used, in milliseconds:
    // calls in the same millisecond would leave it free to drop any of them.
    std::this_thread::sleep_for(3ms);
    const std::string text = run_text([&]() -> asio::awaitable<std::string> {
      http::ClientRequest request{.method = http::Method::get, .url = provider->url()};
      auto res = co_await client().send(std::move(request));
      if (!res) co_return "failed: " + res.error().message;
      auto body = co_await res->read_all();
      co_return body ? *body : "failed: " + body.error().message;
    });
    EXPECT_EQ(text, "ok");
  }
  auto closed_count = [&] {
    int closed = 0;
    for (auto& provider : providers) closed += provider->closed_within(0ms) ? 1 : 0;
    return closed;
  };
  testkit::wait_until([&] { return closed_count() > 0; }, 5s);
  EXPECT_EQ(closed_count(), 1);
  EXPECT_FALSE(providers.back()->closed_within(0ms));
  client_.reset();  // closes the kept connections, so each provider's thread ends
}

TEST_F(ClientTest, InterimHeadsAreSkippedAndOddHeaderLinesCleaned) {
  RawUpstream raw(
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
      "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Folded: a\r\n  b\r\nBad Name: x\r\n"
      "X-Spaces:   padded  \r\nConnection: close\r\n\r\nok");
  run([&]() -> asio::awaitable<void> {
    http::ClientRequest request{.url = raw.url()};
    auto res = co_await client().send(std::move(request));
    EXPECT_TRUE(res) << res.error().message;
    if (!res) co_return;
    EXPECT_EQ(res->status(), 201u);
    EXPECT_FALSE(res->headers().contains("link"));
    EXPECT_FALSE(res->headers().contains("bad name"));
    EXPECT_EQ(*res->headers().first("x-folded"), "a b");
    EXPECT_EQ(*res->headers().first("x-spaces"), "padded");
    auto whole = co_await res->read_all();
    EXPECT_TRUE(whole);
    if (whole) {
      EXPECT_EQ(*whole, "ok");
    }
  });
}

// A provider that closes the connection before its head's blank line has given no reply,
// whatever libcurl makes of the bytes that came: the call fails instead of answering with a
// status and an empty body.
TEST_F(ClientTest, AHeadCutBeforeItsBlankLineFailsTheCall) {
  const char* cut_heads[] = {
      "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
      "HTTP/1.1 200 OK\r\nContent-Type: applica",
      "HTTP/1.0 200 OK\r\n",
      "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
      "HTTP/1.1 2",
  };
  for (const char* head : cut_heads) {
    SCOPED_TRACE(head);
    RawUpstream raw(head);
    run([&]() -> asio::awaitable<void> {
      http::ClientRequest request{.method = http::Method::post, .url = raw.url(), .body = "{}"};
      auto res = co_await client().send(std::move(request));
      EXPECT_FALSE(res) << "status " << res->status();
      if (res) co_return;
      EXPECT_FALSE(res.error().message.empty());
    });
  }
}

}  // namespace

namespace {

// A throwaway self-signed certificate for 127.0.0.1, written as PEM files.
struct SelfSigned {
  testkit::TempDir tmp{"client-tls"};
  std::filesystem::path dir = tmp.path();
  std::string cert_path;
  std::string key_path;

  SelfSigned() {
    cert_path = (dir / "cert.pem").string();
    key_path = (dir / "key.pem").string();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    FILE* c = std::fopen(cert_path.c_str(), "w");
    PEM_write_X509(c, cert);
    std::fclose(c);
    FILE* k = std::fopen(key_path.c_str(), "w");
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A TLS listener that serves one handshake (or its failure) with that certificate.
class TlsUpstream {
 public:
  explicit TlsUpstream(const SelfSigned& tls)
      : ctx_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain_file(tls.cert_path);
    ctx_.use_private_key_file(tls.key_path, asio::ssl::context::pem);
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      asio::ssl::stream<asio::ip::tcp::socket> stream(io_, ctx_);
      acceptor_.accept(stream.next_layer(), ec);
      if (!ec) stream.handshake(asio::ssl::stream_base::server, ec);
      handshake_ok_ = !ec;
    });
  }
  ~TlsUpstream() { thread_.join(); }
  std::string url() const { return fmt::format("https://127.0.0.1:{}/", acceptor_.local_endpoint().port()); }
  bool handshake_ok() {
    thread_.join();
    thread_ = std::thread([] {});
    return handshake_ok_;
  }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  bool handshake_ok_ = false;
};

TEST_F(ClientTest, UntrustedTlsPeerIsRefused) {
  SelfSigned tls;
  TlsUpstream server(tls);
  run([&]() -> asio::awaitable<void> {
    http::ClientRequest request{.url = server.url()};
    auto res = co_await client().send(std::move(request));
    EXPECT_FALSE(res);
    if (!res) {
      EXPECT_NE(res.error().message.find("SSL certificate problem"), std::string::npos) << res.error().message;
    }
  });
  EXPECT_FALSE(server.handshake_ok());
}

}  // namespace
