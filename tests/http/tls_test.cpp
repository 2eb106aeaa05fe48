// The HTTPS listener with a certificate made for the test: serving, the key-file
// rules, unreadable files, silent and non-TLS clients.
#include <gtest/gtest.h>

#include "http/server.h"
#include "support/http_client.h"
#include "support/http_server.h"
#include "support/files.h"
#include "support/tls_files.h"
#include "test_routes.h"

namespace {

using namespace std::chrono_literals;
using testkit::fetch;
using testkit::read_file;

testkit::TestServerOptions tls_options(const testkit::TlsFiles& files) {
  testkit::TestServerOptions o;
  o.tls = true;
  o.cert_path = files.cert_path();
  o.key_path = files.key_path();
  return o;
}

TEST(Tls, ServesHttp11WithTheGeneratedCertificate) {
  testkit::TlsFiles files;
  auto probe = std::make_shared<http_test::Probe>();
  testkit::TestServer server(http_test::build_test_router(probe), tls_options(files));
  auto res = fetch({.url = server.url("/hello")});
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.body, "hello");
  EXPECT_EQ(res.http_version, 11);
  auto peer = fetch({.url = server.url("/peer")});
  EXPECT_EQ(peer.body, "127.0.0.1");
}

TEST(Tls, KeyFileRules) {
  testkit::TlsFiles files;
  files.openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem");
  files.openssl("pkey -in key.pem -out sec1.pem -traditional");
  const std::string cert = read_file(files.cert_path());
  const std::string key = read_file(files.key_path());  // PKCS#8
  const std::string rsa = read_file(files.dir() + "/rsa.pem");
  const std::string sec1 = read_file(files.dir() + "/sec1.pem");
  ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);

  // One key among other sections is accepted, in SEC1 or PKCS#8 form.
  EXPECT_TRUE(http::build_tls_context(cert, key + cert));
  EXPECT_TRUE(http::build_tls_context(cert, cert + sec1));
  // None, or two of them, are not.
  for (const std::string& bad : {key + rsa, cert, std::string()}) {
    auto ctx = http::build_tls_context(cert, bad);
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().message, "private key format not supported");
  }
  // A key that is not the certificate's is refused by the TLS layer.
  EXPECT_FALSE(http::build_tls_context(cert, rsa));

  // The listener reports the same error as its result.
  std::string two = files.write("two.pem", key + rsa);
  auto options = tls_options(files);
  options.key_path = two;
  try {
    testkit::TestServer server(http::Router(), options);
    ADD_FAILURE() << "the listener started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "private key format not supported");
  }
}

TEST(Tls, UnreadableFilesNameThePath) {
  testkit::TlsFiles files;
  auto options = tls_options(files);
  options.cert_path = files.dir() + "/missing.pem";
  try {
    testkit::TestServer server(http::Router(), options);
    ADD_FAILURE() << "the listener started";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to read from file `" + options.cert_path + "`: No such file or directory (os error 2)");
  }
}

TEST(Tls, SilentAndPlainClientsAreDropped) {
  testkit::TlsFiles files;
  auto options = tls_options(files);
  options.tls_handshake_timeout = 200ms;
  testkit::TestServer server(http::Router(), options);
  {
    testkit::RawConnection silent(server.port());
    bool closed = false;
    std::string got = silent.read_until_close(30s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
  }
  {
    testkit::RawConnection plain(server.port());
    plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    std::string got = plain.read_until_close(30s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos);
  }
}

}  // namespace

namespace {

// Over TLS the client's leaving is seen by a reading task instead of a readiness
// wait; handlers must be cancelled all the same.
TEST(Tls, ClientGoneCancelsTheHandler) {
  testkit::TlsFiles files;
  auto probe = std::make_shared<http_test::Probe>();
  testkit::TestServer server(http_test::build_test_router(probe), tls_options(files));
  auto streamed = fetch({.url = server.url("/stream-forever"), .on_chunk = [](std::string_view) { return false; }});
  EXPECT_EQ(streamed.status, 200);
  EXPECT_TRUE(http_test::wait_until([&] { return probe->finalised.load() == 1; }));
  // A client that gives up while the handler waits (its own timeout closes it).
  auto waited = fetch({.url = server.url("/slow"), .timeout = 300ms});
  EXPECT_EQ(waited.status, 0);
  EXPECT_TRUE(http_test::wait_until([&] { return probe->finalised.load() == 2; }));
}

}  // namespace
