// The HTTP/1.1 server over real sockets: extractor refusals, body limits,
// 100-continue, keep-alive, streamed replies, client disconnects, bad input, slow
// heads and bodies (the body's least pace over HTTP/2 too), TLS listeners and bind errors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/server.h"
#include "support/http_client.h"
#include "support/http_server.h"
#include "support/poll.h"
#include "support/tls_files.h"
#include "h2_frames.h"
#include "test_routes.h"
#include "core/util/logging.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http_test::Probe;
using http_test::wait_until;
using testkit::fetch;
using testkit::RawConnection;

class ServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  testkit::TestServer server{http_test::build_test_router(probe)};
};

TEST_F(ServerTest, ExtractorRefusalsAndAcceptedInputs) {
  const std::string json_ct = "Content-Type: application/json";
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    long status;
    std::string body_prefix;
  };
  const std::vector<Case> cases = {
      {"POST", "/json", {"Content-Type: text/plain"}, "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/json", {"Content-Type:"}, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/json", {"Content-Type: application/vnd.api+json"}, R"({"a":1})", 200, R"({"a":1})"},
      {"POST", "/json", {"Content-Type: Application/JSON; charset=utf-8"}, "[1]", 200, "[1]"},
      {"POST", "/json", {json_ct}, "{bad", 400, "Failed to parse the request body as JSON"},
      {"POST", "/json", {json_ct}, "", 400, "Failed to parse the request body as JSON"},
      {"POST", "/record", {json_ct}, R"({"n":"x"})", 422, "Failed to deserialize the JSON body into the target type"},
      {"POST", "/record", {json_ct}, R"({"n":7})", 200, "n=7"},
      {"POST", "/optional", {}, std::nullopt, 200, "none"},
      {"POST", "/optional", {"Content-Type: text/plain"}, "x", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/optional", {json_ct}, R"({"n":3})", 200, "n=3"},
      {"GET", "/items/abc", {}, std::nullopt, 400, "Invalid URL"},
      {"GET", "/items/99999999999999999999", {}, std::nullopt, 400, "Invalid URL"},
      {"GET", "/items/-12", {}, std::nullopt, 200, "id=-12"},
      {"GET", "/names/%FF", {}, std::nullopt, 400, "Invalid URL"},
      {"GET", "/names/%E4%BD%A0%20x", {}, std::nullopt, 200, "name=你 x"},
      {"GET", "/query?limit=x", {}, std::nullopt, 400, "Failed to deserialize query string"},
      {"GET", "/query", {}, std::nullopt, 400, "Failed to deserialize query string"},
      {"GET", "/query?limit=5&x=%20", {}, std::nullopt, 200, "limit=5"},
  };
  for (const auto& c : cases) {
    auto res = fetch({.url = server.url(c.path), .method = c.method, .body = c.body, .headers = c.headers});
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.value_or("(no body)"));
    EXPECT_EQ(res.status, c.status);
    EXPECT_TRUE(res.body.starts_with(c.body_prefix)) << res.body;
    if (c.status >= 400) {
      EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ServerTest, JsonLimitIsTwoMebibytesWhileAnotherRouteTakesMore) {
  std::string big(3 * 1024 * 1024, ' ');
  big.front() = '[';
  big.back() = ']';
  auto refused = fetch({.url = server.url("/json"), .method = "POST", .body = big,
                        .headers = {"Content-Type: application/json"}});
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");

  auto taken = fetch({.url = server.url("/upload"), .method = "POST", .body = big});
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body, "got 3145728");

  // Exactly at the limit is accepted.
  std::string edge(2 * 1024 * 1024, ' ');
  edge.front() = '1';
  auto at_limit = fetch({.url = server.url("/json"), .method = "POST", .body = edge,
                         .headers = {"Content-Type: application/json"}});
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, "1");
}

// A body is read into one buffer that grows as it arrives: every byte lands where it belongs
// whatever the body's size (around the buffer's first and doubled sizes too) and however it
// is cut, sent whole with its length or as chunks of odd sizes.
TEST_F(ServerTest, BodiesArriveWholeWhateverTheirSizeAndPieces) {
  for (std::size_t size : {2u, 16383u, 16384u, 16385u, 32769u, 40000u, 1500000u}) {
    SCOPED_TRACE(size);
    std::string body = "\"";
    for (std::size_t i = 1; body.size() < size - 1; ++i) body += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    body += '"';
    auto whole = fetch({.url = server.url("/json"), .method = "POST", .body = body,
                        .headers = {"Content-Type: application/json"}});
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == body) << whole.body.substr(0, 100);

    RawConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    conn.send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
              "Transfer-Encoding: chunked\r\n\r\n");
    const std::size_t pieces[] = {1, 7, 4093, 16384, 65537};
    for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
      const std::size_t n = std::min(pieces[i % std::size(pieces)], body.size() - at);
      conn.send(fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n");
      at += n;
    }
    conn.send("0\r\n\r\n");
    const std::string reply = conn.read_until_close(20s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + body)) << reply.substr(0, 200);
  }
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIsRefusedWhileReading) {
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.connected());
  std::string chunk(1024 * 1024, ' ');
  std::string head =
      "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  conn.send(head);
  for (int i = 0; i < 3; ++i) {
    if (!conn.send("100000\r\n" + chunk + "\r\n")) break;  // the server may already have answered
  }
  std::string reply = conn.read_until_close(20s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
  {
    RawConnection conn(server.port());
    conn.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string interim = conn.read_until("\r\n\r\n", 20s);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    conn.send("abcde");
    std::string reply = conn.read_until("got 5", 20s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  }
  {
    // Over the limit by its declared length: refused at once, no 100 Continue.
    RawConnection conn(server.port());
    conn.send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              "Content-Length: 3145728\r\nExpect: 100-continue\r\n\r\n");
    std::string reply = conn.read_until_close(20s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
  }
  // libcurl waits for the interim reply before sending a body that asks for it.
  auto res = fetch({.url = server.url("/upload"), .method = "POST", .body = std::string(10, 'x'),
                    .headers = {"Expect: 100-continue"}});
  EXPECT_EQ(res.body, "got 10");
}

TEST_F(ServerTest, KeepAliveServesPipelinedRequestsInOrder) {
  RawConnection conn(server.port());
  conn.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /items/4 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string replies = conn.read_until("id=4", 20s);
  auto first = replies.find("hello");
  auto second = replies.find("id=4");
  ASSERT_NE(first, std::string::npos) << replies;
  ASSERT_NE(second, std::string::npos) << replies;
  EXPECT_LT(first, second);
  EXPECT_EQ(replies.find("connection: close"), std::string::npos);
  // The connection is still open for a third request.
  conn.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string last = conn.read_until_close(20s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(last.find("hello"), std::string::npos);
}

TEST_F(ServerTest, UnreadBodyClosesTheConnectionAfterTheReply) {
  RawConnection conn(server.port());
  conn.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  bool closed = false;
  std::string reply = conn.read_until_close(20s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(reply.ends_with("ignored"));
}

TEST_F(ServerTest, AnyStatusGoesOutWithItsStandardPhrase) {
  struct Case {
    const char* code;
    const char* status_line;
  };
  const Case cases[] = {
      {"430", "HTTP/1.1 430 \r\n"},
      {"418", "HTTP/1.1 418 I'm a teapot\r\n"},
      {"429", "HTTP/1.1 429 Too Many Requests\r\n"},
      {"999", "HTTP/1.1 999 \r\n"},
      {"204", "HTTP/1.1 204 No Content\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.port());
    conn.send("GET /status/" + std::string(c.code) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = conn.read_until_close(20s);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
  }
  EXPECT_EQ(fetch({.url = server.url("/status/430")}).status, 430);
}

TEST_F(ServerTest, BadInputGetsAnErrorReplyOrAClosedConnection) {
  struct Case {
    std::string bytes;
    std::string reply_prefix;  // empty: just a close
  };
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400 "},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "HTTP/1.1 400 "},
      {"GET /hello HTTP/1.1\r\nHo", ""},  // half a head, then the client half-closes
  };
  for (const auto& c : cases) {
    RawConnection conn(server.port());
    conn.send(c.bytes);
    conn.shutdown_write();
    bool closed = false;
    std::string reply = conn.read_until_close(20s, &closed);
    EXPECT_TRUE(closed) << c.bytes.substr(0, 40);
    EXPECT_TRUE(reply.starts_with(c.reply_prefix)) << c.bytes.substr(0, 40) << " -> " << reply.substr(0, 80);
  }
  // The server still serves.
  EXPECT_EQ(fetch({.url = server.url("/hello")}).body, "hello");
}

TEST_F(ServerTest, StreamedReplyArrivesChunkByChunk) {
  std::string seen;
  auto res = fetch({.url = server.url("/stream"), .on_chunk = [&](std::string_view chunk) {
                      seen += chunk;
                      // The handler writes its second chunk only once the first arrived here.
                      if (seen.find("first") != std::string::npos) probe->release = true;
                      return true;
                    }});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(seen, "firstsecond");
  EXPECT_EQ(res.header("transfer-encoding"), "chunked");
  EXPECT_EQ(res.header("content-type"), "text/event-stream");
}

// A streamed reply whose head waits for its first chunk is, byte for byte, the reply whose
// head went first: with a chunk, with none, and with a producer that fails before writing (the
// head, then a body cut off by the close). A HEAD request and HTTP/1.0 never hold the head.
TEST_F(ServerTest, AHeadHeldForTheFirstChunkLeavesTheReplyAsItWas) {
  struct Case {
    std::string method, kind, version;
    bool complete;  // ends with the final chunk
  };
  const Case cases[] = {
      {"GET", "at-once", "1.1", true},
      {"GET", "empty", "1.1", true},
      {"GET", "fails", "1.1", false},
      {"HEAD", "at-once", "1.1", false},
      {"GET", "at-once", "1.0", false},
  };
  // The replies without their date line, which may change between the two.
  auto undated = [](std::string reply) {
    const auto from = reply.find("\r\ndate: ");
    if (from != std::string::npos) reply.erase(from, reply.find("\r\n", from + 2) - from);
    return reply;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.kind + " HTTP/" + c.version);
    std::string replies[2];
    for (int held = 0; held < 2; ++held) {
      RawConnection conn(server.port());
      conn.send(c.method + " /stream-head/" + (held ? "held/" : "plain/") + c.kind + " HTTP/" + c.version +
                "\r\nHost: x\r\nConnection: close\r\n\r\n");
      bool closed = false;
      replies[held] = undated(conn.read_until_close(20s, &closed));
      EXPECT_TRUE(closed);
    }
    EXPECT_EQ(replies[1], replies[0]);
    EXPECT_TRUE(replies[1].starts_with("HTTP/" + c.version + " 200 ")) << replies[1];
    EXPECT_NE(replies[1].find("\r\n\r\n"), std::string::npos) << replies[1];
    EXPECT_EQ(replies[1].ends_with("\r\n0\r\n\r\n"), c.complete) << replies[1];
  }
}

// A producer that flushes before it waits gets its held head to the client first: the head
// arrives while the producer still waits for the test's release.
TEST_F(ServerTest, AFlushSendsTheHeldHeadBeforeTheProducerWaits) {
  RawConnection conn(server.port());
  conn.send("GET /stream-head/held/waits HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = conn.read_until("\r\n\r\n", 20s);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_NE(head.find("\r\n\r\n"), std::string::npos) << head;
  probe->release = true;
  std::string rest = conn.read_until("\r\n0\r\n\r\n", 20s);
  EXPECT_NE((head + rest).find("\r\n6\r\nsecond\r\n0\r\n\r\n"), std::string::npos) << head + rest;
}

TEST_F(ServerTest, ClientGoneMidStreamRunsTheFinaliserOnce) {
  auto res = fetch({.url = server.url("/stream-forever"), .on_chunk = [](std::string_view) { return false; }});
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(wait_until([&] { return probe->finalised.load() == 1; }));
  // The connection stays usable for others and nothing runs the finaliser again.
  EXPECT_EQ(fetch({.url = server.url("/hello")}).body, "hello");
  EXPECT_EQ(probe->finalised.load(), 1);
}

TEST_F(ServerTest, ClientGoneWhileTheHandlerWaitsCancelsIt) {
  {
    RawConnection conn(server.port());
    conn.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return probe->started.load() == 1; }));
  }  // closes the socket
  EXPECT_TRUE(wait_until([&] { return probe->finalised.load() == 1; }));
}

// The watch for a client leaving sees bytes on the socket while the handler waits: the next
// request come early is no leaving, and the handler answers before it is served.
TEST_F(ServerTest, RequestSentWhileTheHandlerWaitsLeavesItRunning) {
  RawConnection conn(server.port());
  conn.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return probe->started.load() == 1; }));
  conn.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // Time for the early bytes to reach the watch before the handler is released.
  std::this_thread::sleep_for(100ms);
  probe->release = true;
  std::string replies = conn.read_until("hello", 20s);
  const auto first = replies.find("released");
  ASSERT_NE(first, std::string::npos) << replies;
  EXPECT_LT(first, replies.find("hello")) << replies;
}

TEST_F(ServerTest, HeadKeepsTheLengthAndDropsTheBody) {
  auto res = fetch({.url = server.url("/hello"), .method = "HEAD"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.header("content-length"), "5");
}

TEST_F(ServerTest, PeerAddressIsTheClients) {
  EXPECT_EQ(fetch({.url = server.url("/peer")}).body, "127.0.0.1");
}

TEST_F(ServerTest, AmbiguousFramingIsRefusedAndNothingBehindItIsServed) {
  // Each head is followed by a GET that a lenient parser would serve as a second request.
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"coding other than chunked", "Transfer-Encoding: gzip\r\n", ""},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"},
      {"chunked not last over two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
       "0\r\n\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n", ""},
      {"a name that only contains chunked", "Transfer-Encoding: xchunked\r\n", ""},
      {"empty coding", "Transfer-Encoding: \r\n", ""},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"},
      {"a length with chunked", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"},
  };
  auto check_refused = [&](const std::string& bytes, const char* name) {
    RawConnection conn(server.port());
    conn.send(bytes);
    bool closed = false;
    std::string reply = conn.read_until_close(20s, &closed);
    EXPECT_TRUE(closed) << name;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << name << " -> " << reply.substr(0, 80);
    EXPECT_EQ(reply.find("hello"), std::string::npos) << name << " -> " << reply;
  };
  for (const auto& c : cases) {
    check_refused("POST /upload HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body + smuggled, c.name);
  }
  check_refused("GET /hello HTTP/1.1\r\n\r\n" + smuggled, "no Host");
  check_refused("GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled, "two Hosts");
  check_refused("GET /hello HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", "two Hosts on HTTP/1.0");

  // Framing every reader agrees on is served as before.
  struct Served {
    const char* name;
    std::string bytes;
    std::string body;
  };
  const std::vector<Served> served = {
      {"chunked in capitals", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "got 3"},
      {"a length alone", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", "got 2"},
      {"HTTP/1.0 needs no Host", "GET /hello HTTP/1.0\r\n\r\n", "hello"},
  };
  for (const auto& c : served) {
    RawConnection conn(server.port());
    conn.send(c.bytes);
    std::string reply = conn.read_until(c.body, 20s);
    EXPECT_NE(reply.find(" 200 OK\r\n"), std::string::npos) << c.name << " -> " << reply.substr(0, 80);
    EXPECT_TRUE(reply.ends_with(c.body)) << c.name << " -> " << reply;
  }
}

// Short limits so that the tests wait for them; what is checked is that the connection ends,
// and how, never how fast.
class SlowClientTest : public ::testing::Test {
 protected:
  static constexpr auto kHead = 300ms;
  static constexpr auto kIdle = 600ms;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  testkit::TestServer server{http_test::build_test_router(probe),
                               testkit::TestServerOptions{.head_timeout = kHead, .idle_timeout = kIdle}};
};

TEST_F(SlowClientTest, HeadThatDoesNotArriveInTimeEndsTheConnection) {
  struct Case {
    const char* name;
    std::string first;       // sent at once
    std::string reply_prefix;  // empty: closed without a reply
  };
  const std::vector<Case> cases = {
      {"silent connection", "", ""},
      {"half a head", "GET /hello HTTP/1.1\r\nHo", "HTTP/1.1 408 "},
      {"a head one header short", "GET /hello HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 "},
      {"HTTP/2 preface begun", "PRI * HTTP/2.0\r\n", ""},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.port());
    if (!c.first.empty()) conn.send(c.first);
    bool closed = false;
    std::string reply = conn.read_until_close(20s, &closed);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_TRUE(reply.starts_with(c.reply_prefix)) << c.name << " -> " << reply.substr(0, 80);
    if (c.reply_prefix.empty()) {
      EXPECT_EQ(reply, "") << c.name;
    }
  }
}

TEST_F(SlowClientTest, KeptAliveConnectionClosesWhenIdleAndTimesTheNextHeadFromItsFirstByte) {
  {
    // Idle after a reply: closed, with nothing more said.
    RawConnection conn(server.port());
    conn.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    std::string replies = conn.read_until_close(20s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(replies.starts_with("HTTP/1.1 200 ")) << replies;
    EXPECT_TRUE(replies.ends_with("hello")) << replies;
  }
  {
    // A second request begun after the reply and never finished gets 408.
    RawConnection conn(server.port());
    conn.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(conn.read_until("hello", 20s).ends_with("hello"));
    conn.send("GET /hello HTTP/1.1\r\n");
    bool closed = false;
    std::string reply = conn.read_until_close(20s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 ")) << "[" << reply << "]";
  }
  {
    // A pause shorter than the idle limit but longer than the head limit keeps the connection:
    // the next head's time starts with its first byte.
    RawConnection conn(server.port());
    conn.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(conn.read_until("hello", 20s).ends_with("hello"));
    std::this_thread::sleep_for(kHead + 100ms);
    conn.send("GET /items/7 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(conn.read_until("id=7", 20s).ends_with("id=7"));
  }
}

TEST_F(SlowClientTest, ReplyLongerThanTheIdleLimitIsNeverCut) {
  for (bool h2 : {false, true}) {
    probe->release = false;
    testkit::FetchResponse res;
    std::thread client([&] { res = fetch({.url = server.url("/stream"), .http2_prior_knowledge = h2}); });
    std::this_thread::sleep_for(3 * kIdle);
    probe->release = true;
    client.join();
    EXPECT_EQ(res.status, 200) << h2;
    EXPECT_EQ(res.body, "firstsecond") << h2;
  }
}

TEST_F(SlowClientTest, IdleHttp2ConnectionIsToldGoawayAndClosed) {
  RawConnection conn(server.port());
  // The client preface and an empty SETTINGS frame, then nothing.
  conn.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9));
  bool closed = false;
  std::string frames = conn.read_until_close(20s, &closed);
  EXPECT_TRUE(closed);
  // Walk the frames the server sent: one of them is GOAWAY (type 7) with NO_ERROR.
  bool goaway = false;
  for (std::size_t at = 0; at + 9 <= frames.size();) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(frames[i]); };
    std::size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    if (byte(at + 3) == 7 && at + 9 + 8 <= frames.size()) {
      goaway = true;
      EXPECT_EQ(frames.substr(at + 9 + 4, 4), std::string(4, '\0'));
    }
    at += 9 + length;
  }
  EXPECT_TRUE(goaway);
}

// A request body's least pace, over both protocols, with limits short enough to wait for.
// What is checked is how a body that falls behind ends (408, and the handler stopped before
// it acts on the part it got) and that a slow body that keeps pace is served, never how fast.
class SlowBodyTest : public ::testing::Test {
 protected:
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  testkit::TestServer server{http_test::build_test_router(probe),
                             testkit::TestServerOptions{.idle_timeout = 600ms, .body_grace = 1s,
                                                        .body_idle_timeout = 2s}};
};

TEST_F(SlowBodyTest, BodyThatFallsBehindGets408AndItsHandlerNeverActsOnIt) {
  struct Case {
    const char* name;
    std::size_t length;  // declared
    std::size_t piece;   // bytes a send
    int pieces;          // sends (fewer once the server has answered)
    std::chrono::milliseconds pause;  // after each send
    bool served;
  };
  const std::vector<Case> cases = {
      {"a trickle under the least rate", 200, 1, 200, 50ms, false},
      // What it sent earns far more time than the test waits: only the idle limit ends it.
      {"a fast start, then silence", 100'000, 16'000, 2, 0ms, false},
      {"a steady body that outlasts the grace", 2'000, 100, 20, 50ms, true},
  };
  int served = 0;
  int ran = 0;
  for (bool h2 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (h2 ? " (HTTP/2)" : " (HTTP/1.1)"));
      RawConnection conn(server.port());
      if (h2) {
        conn.send(http_test::kH2Preface + http_test::frame(http_test::kSettings, 0, 0, "") +
                  http_test::frame(http_test::kHeaders, http_test::kEndHeaders, 1,
                                   http_test::request_block(true, "/forward", c.length)));
      } else {
        conn.send(fmt::format("POST /forward HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", c.length));
      }
      auto answered = [&](const std::string& got) {
        return h2 ? http_test::reply_on(got, 1).status.has_value() : !got.empty();
      };
      std::string got;
      std::size_t sent = 0;
      for (int i = 0; i < c.pieces && !answered(got); ++i) {
        sent += c.piece;
        const std::string piece(c.piece, 'b');
        if (!conn.send(h2 ? http_test::frame(http_test::kData, sent == c.length ? http_test::kEndStream : 0, 1, piece)
                          : piece)) {
          break;
        }
        got += conn.read_until("never sent", c.pause);
      }
      // Both protocols end the connection soon after: HTTP/1.1 at once or once idle, HTTP/2
      // with GOAWAY once it has no stream.
      bool closed = false;
      got += conn.read_until_close(20s, &closed);
      EXPECT_TRUE(closed);
      ++ran;
      if (c.served) ++served;
      const std::string want_body = c.served ? "forwarded " + std::to_string(c.length) : "Request Timeout";
      if (h2) {
        const auto reply = http_test::reply_on(got, 1);
        EXPECT_EQ(reply.status, c.served ? "200" : "408");
        EXPECT_EQ(reply.body, want_body);
        // Still sending when refused: the stream is reset once the reply is out.
        EXPECT_EQ(reply.reset, c.served ? std::nullopt : std::optional<std::uint32_t>(0));
      } else {
        EXPECT_TRUE(got.starts_with(c.served ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 408 Request Timeout\r\n")) << got;
        EXPECT_TRUE(got.ends_with(want_body)) << got;
      }
      EXPECT_TRUE(wait_until([&] { return probe->finalised.load() == ran; }));
      EXPECT_EQ(probe->started.load(), served);
    }
  }
}

TEST(Listener, OutOfDescriptorsTheListenerWaitsWarnsOnceAndServesEveryoneInTurn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks open pipes; starved of descriptors they report false faults.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  testkit::TestServer server{http_test::build_test_router(std::make_shared<Probe>())};
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  spdlog::logger& logger = util::log(util::kHttpTarget);
  const auto old_level = logger.level();
  logger.set_level(spdlog::level::warn);
  logger.sinks().push_back(sink);

  // The clients' sockets are made first; then the process may open only two more
  // descriptors, so the listener can hold at most two connections at a time.
  constexpr int kClients = 8;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.port());
  const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int fd : clients) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  // Each served connection closes and frees its descriptor for the next one waiting.
  int served = 0;
  for (int fd : clients) {
    std::string reply;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 20'000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    if (reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.ends_with("hello")) ++served;
    ::close(fd);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  logger.sinks().pop_back();
  logger.set_level(old_level);

  EXPECT_EQ(served, kClients);
  // The shortage was met and reported, not once per failed accept.
  std::size_t warnings = 0;
  for (const auto& line : sink->last_formatted()) {
    if (line.find("accept failed") != std::string::npos) ++warnings;
  }
  EXPECT_GE(warnings, 1u);
  EXPECT_LE(warnings, 2u);
  EXPECT_EQ(fetch({.url = server.url("/hello")}).body, "hello");
}

// A connection is served where the listener accepted it (worker 0) while that worker holds
// no more connections than any other; held connections spread over all the workers; every
// request of a connection is served by its worker; a closed connection frees its place.
TEST(Listener, ConnectionsSpreadOverTheWorkersAndStayOnTheirOwn) {
  auto probe = std::make_shared<Probe>();
  testkit::TestServer server{http_test::build_test_router(probe), {.threads = 3}};
  auto worker_of = [](RawConnection& conn) {
    if (!conn.send("GET /worker HTTP/1.1\r\nHost: x\r\n\r\n")) return std::string("not sent");
    std::string reply = conn.read_until(";", 5s);
    auto at = reply.find("worker=");
    return at == std::string::npos ? reply : reply.substr(at);
  };
  std::vector<std::unique_ptr<RawConnection>> held;
  std::set<std::string> seen;
  for (int c = 0; c < 3; ++c) {
    held.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(held.back()->connected());
    const std::string first = worker_of(*held.back());
    if (c == 0) {
      EXPECT_EQ(first, "worker=0;");
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(worker_of(*held.back()), first);
    seen.insert(first);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"worker=0;", "worker=1;", "worker=2;"}));

  // With the two connections elsewhere closed, worker 0 is the busiest again: new
  // connections go to the others once the server has seen the closes.
  held.resize(1);
  EXPECT_TRUE(testkit::wait_until([&] {
    RawConnection probe_conn(server.port());
    return worker_of(probe_conn) != "worker=0;";
  }));
}

TEST(Listener, TakenPortIsABindError) {
  testkit::TestServer first{http::Router()};
  http::Runtime rt(2);
  asio::ip::tcp::endpoint addr(asio::ip::make_address("127.0.0.1"), first.port());
  auto result = rt.block_on(http::run_http_listener(addr, std::make_shared<const http::Router>()));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("Address already in use"), std::string::npos) << result.error().message;
}

}  // namespace
