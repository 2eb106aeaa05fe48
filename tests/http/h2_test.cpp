// HTTP/2 on both listeners: prior knowledge on the plain one, ALPN "h2" on the
// TLS one; uploads, streamed replies, HEAD and 405, cookie crumbs, header blocks past
// the cap, a stream reset beside a live stream, and protocol garbage.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/http_client.h"
#include "support/http_server.h"
#include "support/tls_files.h"
#include "h2_frames.h"
#include "test_routes.h"

namespace {

using namespace std::chrono_literals;
using http_test::Probe;
using http_test::wait_until;
using http_test::for_each_frame;
using http_test::frame;
using http_test::kH2Preface;
using testkit::fetch;

// Runs the curl command and returns what it printed on standard output.
std::string run_curl(const std::string& args) {
  std::string cmd = "curl -sS --max-time 60 " + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// HEADERS (END_STREAM, END_HEADERS) for "GET {path}": HPACK static entries for
// :method GET and :scheme http, literal :path and :authority values.
std::string get_headers(std::uint32_t stream, std::string_view path) {
  std::string block = "\x82\x86\x44";
  block += static_cast<char>(path.size());
  block += path;
  block += "\x41\x01x";
  return frame(1, 0x05, stream, block);
}

class H2Test : public ::testing::Test {
 protected:
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  testkit::TestServer server{http_test::build_test_router(probe)};
};

TEST_F(H2Test, CurlPriorKnowledgeGetsHttp2) {
  std::string out = run_curl("--http2-prior-knowledge -w ' %{http_version} %{http_code}' " + server.url("/hello"));
  EXPECT_EQ(out, "hello 2 200");
}

TEST(H2Tls, CurlChoosesH2ByAlpn) {
  testkit::TlsFiles files;
  auto probe = std::make_shared<Probe>();
  testkit::TestServerOptions options;
  options.tls = true;
  options.cert_path = files.cert_path();
  options.key_path = files.key_path();
  testkit::TestServer server(http_test::build_test_router(probe), options);
  EXPECT_EQ(run_curl("-k --http2 -w ' %{http_version} %{http_code}' " + server.url("/hello")), "hello 2 200");
  // A client that offers only HTTP/1.1 still gets it.
  EXPECT_EQ(run_curl("-k --http1.1 -w ' %{http_version} %{http_code}' " + server.url("/hello")), "hello 1.1 200");
  auto res = fetch({.url = server.url("/peer"), .http2_tls = true});
  EXPECT_EQ(res.http_version, 2);
  EXPECT_EQ(res.body, "127.0.0.1");
}

TEST_F(H2Test, LargeUploadUnderFlowControl) {
  testkit::TlsFiles dir;  // a temporary folder for the upload file
  std::string path = dir.write("upload.bin", std::string(10 * 1024 * 1024, 'u'));
  std::string out = run_curl("--http2-prior-knowledge --data-binary @" + path + " -w ' %{http_version} %{http_code}' " +
                             server.url("/upload"));
  EXPECT_EQ(out, "got 10485760 2 200");
  // Over the JSON limit on the same connection type: 413, the connection survives it.
  auto refused = fetch({.url = server.url("/json"), .method = "POST", .body = std::string(3 * 1024 * 1024, ' '),
                        .headers = {"Content-Type: application/json"}, .http2_prior_knowledge = true});
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(H2Test, StreamedReplyArrivesChunkByChunk) {
  std::string seen;
  auto res = fetch({.url = server.url("/stream"),
                    .http2_prior_knowledge = true,
                    .on_chunk = [&](std::string_view chunk) {
                      seen += chunk;
                      if (seen.find("first") != std::string::npos) probe->release = true;
                      return true;
                    }});
  EXPECT_EQ(res.http_version, 2);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(seen, "firstsecond");
  EXPECT_EQ(res.header("content-type"), "text/event-stream");
  EXPECT_FALSE(res.header("transfer-encoding"));
  EXPECT_FALSE(res.header("connection"));
}

TEST_F(H2Test, HeadMethodsStatusesAndExtractorsAsOverHttp11) {
  auto head = fetch({.url = server.url("/hello"), .method = "HEAD", .http2_prior_knowledge = true});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), "5");

  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  for (const Case& c : {Case{"GET", "/only-post", "POST"}, Case{"POST", "/config", "GET,HEAD,PUT"},
                        Case{"OPTIONS", "/config", "GET,HEAD,PUT"}}) {
    auto res = fetch({.url = server.url(c.path), .method = c.method, .http2_prior_knowledge = true});
    EXPECT_EQ(res.http_version, 2);
    EXPECT_EQ(res.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(res.header("allow"), c.allow);
    EXPECT_EQ(res.body, "");
  }
  EXPECT_EQ(fetch({.url = server.url("/status/430"), .http2_prior_knowledge = true}).status, 430);
  EXPECT_EQ(fetch({.url = server.url("/health/"), .http2_prior_knowledge = true}).body, "not found");
  auto bad = fetch({.url = server.url("/items/abc"), .http2_prior_knowledge = true});
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Invalid URL")) << bad.body;
  auto rec = fetch({.url = server.url("/record"), .method = "POST", .body = R"({"n":5})",
                    .headers = {"Content-Type: application/json"}, .http2_prior_knowledge = true});
  EXPECT_EQ(rec.body, "n=5");
}

// Over the advertised header list size the stream is refused (or answered 431)
// before any handler runs; the server goes on serving.
TEST_F(H2Test, OversizedHeaderListIsRefused) {
  std::vector<std::string> headers;
  for (int i = 0; i < 10; ++i) headers.push_back("X-Big-" + std::to_string(i) + ": " + std::string(7000, 'a'));
  auto res = fetch({.url = server.url("/hello"), .headers = headers, .http2_prior_knowledge = true});
  EXPECT_TRUE(res.status == 0 || res.status == 431) << res.status;
  EXPECT_NE(res.body, "hello");
  EXPECT_EQ(fetch({.url = server.url("/hello"), .http2_prior_knowledge = true}).body, "hello");
}

// Header blocks far past the cap: one large field enters the header table, then the block
// repeats one-byte references to it over HEADERS and CONTINUATION frames, each copy a field
// of 4000 bytes to look through. The stream is reset once the cap is passed, for a request's
// head (no reply, no handler) as for its trailers (its handler is ended); the connection's
// header table stays in step, so the next request, which uses the same entry, is served.
TEST_F(H2Test, HeaderBlockPastTheCapResetsItsStreamAndTheConnectionGoesOn) {
  using namespace http_test;
  const std::string refs(16'000, '\xbe');  // index 62, the newest table entry; under the frame size
  for (bool trailers : {false, true}) {
    SCOPED_TRACE(trailers ? "trailers" : "head");
    testkit::RawConnection conn(server.port());
    std::string out = kH2Preface + frame(kSettings, 0, 0, "");
    const std::string head = request_block(true, "/forward") + hpack_indexed_literal("x-big", std::string(4000, 'v'));
    if (trailers) {
      out += frame(kHeaders, kEndHeaders, 1, head) + frame(kData, 0, 1, "part");
      out += frame(kHeaders, kEndStream, 1, refs);
    } else {
      out += frame(kHeaders, 0, 1, head + refs.substr(head.size()));
    }
    for (int i = 0; i < 4; ++i) out += frame(kContinuation, i == 3 ? kEndHeaders : 0, 1, refs);
    // The next request carries the entry once, well under the cap.
    out += frame(kHeaders, kEndStream | kEndHeaders, 3, request_block(false, "/hello") + "\xbe");
    ASSERT_TRUE(conn.send(out));
    const std::string got = conn.read_until("hello", 30s);
    const H2Reply refused = reply_on(got, 1);
    EXPECT_FALSE(refused.status.has_value()) << *refused.status;
    EXPECT_TRUE(refused.reset.has_value());
    const H2Reply next = reply_on(got, 3);
    EXPECT_EQ(next.status, "200");
    EXPECT_EQ(next.body, "hello");
    EXPECT_FALSE(next.goaway);
  }
  // Only the stream with trailers had a handler; it ended without acting on its body.
  EXPECT_TRUE(wait_until([&] { return probe->finalised.load() == 1; }));
  EXPECT_EQ(probe->started.load(), 0);
}

TEST_F(H2Test, CookieCrumbsAreJoined) {
  std::string out = run_curl("--http2-prior-knowledge -H 'Cookie: a=1' -H 'Cookie: qora_session=xyz' " +
                             server.url("/cookies"));
  EXPECT_EQ(out, "a=1; qora_session=xyz");
}

// Two streams on one connection: the client resets the first after its first
// chunk; the second is released only once the first handler's finaliser has
// run, and must still complete.
TEST_F(H2Test, StreamResetCancelsOnlyThatHandler) {
  testkit::RawConnection conn(server.port());
  ASSERT_TRUE(conn.send(kH2Preface + frame(4, 0, 0, "") + get_headers(1, "/stream-forever") + get_headers(3, "/stream")));
  ASSERT_TRUE(wait_until([&] { return probe->started.load() == 1; }));
  ASSERT_TRUE(conn.send(frame(3, 0, 1, std::string("\x00\x00\x00\x08", 4))));  // RST_STREAM, CANCEL
  ASSERT_TRUE(wait_until([&] { return probe->finalised.load() == 1; }));
  probe->release = true;

  std::string got = conn.read_until("second", 30s);
  bool second_on_3 = false;
  bool goaway = false;
  for_each_frame(got, [&](int type, int, std::uint32_t stream, std::string_view payload) {
    if (type == 0 && stream == 3 && payload == "second") second_on_3 = true;
    if (type == 7) goaway = true;
  });
  EXPECT_TRUE(second_on_3) << got.size() << " bytes received";
  EXPECT_FALSE(goaway);
  EXPECT_EQ(probe->finalised.load(), 1);
}

TEST_F(H2Test, ConnectionClosedByTheClientCancelsItsHandlers) {
  {
    testkit::RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(kH2Preface + frame(4, 0, 0, "") + get_headers(1, "/slow")));
    ASSERT_TRUE(wait_until([&] { return probe->started.load() == 1; }));
  }
  EXPECT_TRUE(wait_until([&] { return probe->finalised.load() == 1; }));
}

TEST_F(H2Test, ProtocolGarbageEndsTheConnectionWithGoaway) {
  const std::string settings = frame(4, 0, 0, "");
  const std::vector<std::string> garbage = {
      // DATA on stream 0 is a connection error.
      std::string("\x00\x00\x04\x00\x00\x00\x00\x00\x00junk", 13),
      // A frame far larger than the peer's maximum frame size.
      std::string("\xff\xff\xff\x00\x00\x00\x00\x00\x01", 9) + std::string(64, 'x'),
      // HEADERS with a header block that is not HPACK.
      std::string("\x00\x00\x08\x01\x05\x00\x00\x00\x01\xff\xff\xff\xff\xff\xff\xff\xff", 17),
      std::string(200, '\xee'),
  };
  for (const auto& junk : garbage) {
    testkit::RawConnection conn(server.port());
    conn.send(kH2Preface + settings + junk);
    bool closed = false;
    std::string got = conn.read_until_close(30s, &closed);
    EXPECT_TRUE(closed);
    bool goaway = false;
    for_each_frame(got, [&](int type, int, std::uint32_t, std::string_view) { goaway = goaway || type == 7; });
    EXPECT_TRUE(goaway) << "no GOAWAY for garbage of " << junk.size() << " bytes";
  }
  EXPECT_EQ(fetch({.url = server.url("/hello"), .http2_prior_knowledge = true}).body, "hello");
}

}  // namespace
