// The HTTP/1.1 server over real sockets: extractor refusals, body limits,
// 100-continue, keep-alive, streamed replies, client disconnects, bad input,
// TLS listeners and bind errors.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "http/server.h"
#include "support/http_client.h"
#include "support/http_server.h"
#include "support/tls_files.h"
#include "test_routes.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http_test::Probe;
using http_test::wait_until;
using qora_test::fetch;
using qora_test::RawConnection;

class ServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  qora_test::TestServer server{http_test::build_test_router(probe)};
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

TEST_F(ServerTest, HeadKeepsTheLengthAndDropsTheBody) {
  auto res = fetch({.url = server.url("/hello"), .method = "HEAD"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.header("content-length"), "5");
}

TEST_F(ServerTest, PeerAddressIsTheClients) {
  EXPECT_EQ(fetch({.url = server.url("/peer")}).body, "127.0.0.1");
}

// Connections are dealt to the workers in turn, and every request of a connection is served
// by the worker that accepted it.
TEST(Listener, ConnectionsSpreadOverTheWorkersAndStayOnTheirOwn) {
  auto probe = std::make_shared<Probe>();
  qora_test::TestServer server{http_test::build_test_router(probe), {.threads = 3}};
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) seen.insert(fetch({.url = server.url("/worker")}).body);
  EXPECT_EQ(seen, (std::set<std::string>{"worker=0;", "worker=1;", "worker=2;"}));

  for (int c = 0; c < 3; ++c) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    std::string first;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(conn.send("GET /worker HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string reply = conn.read_until(";", 5s);
      auto at = reply.find("worker=");
      ASSERT_NE(at, std::string::npos) << reply;
      std::string worker = reply.substr(at);
      if (i == 0) first = worker;
      EXPECT_EQ(worker, first);
    }
    EXPECT_NE(first, "worker=none;");
  }
}

TEST(Listener, TakenPortIsABindError) {
  qora_test::TestServer first{http::Router()};
  http::Runtime rt(2);
  asio::ip::tcp::endpoint addr(asio::ip::make_address("127.0.0.1"), first.port());
  auto result = rt.block_on(http::run_http_listener(addr, std::make_shared<const http::Router>()));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("Address already in use"), std::string::npos) << result.error().message;
}

}  // namespace
