/*
 * Exercises start-up and stop, partly by calling the startup functions in-process and partly by
 * running the real gateway binary against a temporary home. Tests of failing starts write a
 * config.json, run the binary to its end and compare its exit code and standard error. Stop tests
 * save a configuration that points at a fake provider, spawn the gateway, wait for its health
 * endpoint, send requests and then signal it. Both kinds judge request logging by reading the
 * SQLite database in the home after the process has exited.
 */
#include "server/startup.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include "core/config/files.h"
#include "proxy_fixture.h"
#include "support/env.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "core/observability/request_log.h"
#include "core/storage/connection.h"
#include "core/storage/schema.h"

namespace {

using testkit::TempDir;
using testkit::write_file;

// A null value stands for an unset variable. The whole text has to be a number from 0 to 65535: a
// leading plus is accepted, while a space on either side, a minus sign or 70000 gives nothing. "0"
// gives port 0, which is distinct from having no override.
TEST(Startup, PortOverrideTable) {
  struct Case {
    const char* value;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {{nullptr, std::nullopt}, {"", std::nullopt},    {"abc", std::nullopt},
                        {"70000", std::nullopt}, {"-1", std::nullopt},  {" 4100", std::nullopt},
                        {"+4200", 4200},         {"0", 0},              {"65535", 65535},
                        {"+", std::nullopt},     {"4100 ", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(startup::parse_port_override(c.value), c.port) << (c.value ? c.value : "<unset>");
}

TEST(Startup, ListenAddressesAreIpLiterals) {
  auto v4 = startup::socket_addr(std::nullopt, 4100);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address().to_string(), "127.0.0.1");
  auto v6 = startup::socket_addr(std::string("[::1]"), 4100);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->address().is_v6());

  for (const char* host : {"localhost", "::1", "", "1.2.3"}) {
    auto refused = startup::socket_addr(std::string(host), 4100);
    ASSERT_FALSE(refused) << host;
    EXPECT_EQ(refused.error().message, fmt::format("无效监听地址: {}:4100", host));
    EXPECT_EQ(refused.error().causes.size(), 1u);
  }
}

// An exit_code of -1 means that no normal exit status was obtained, including when the command
// could not be started.
struct RunResult {
  int exit_code = -1;
  std::string err;
};

// Runs the gateway binary with its home in `home` and waits for it to exit (start-up
// failures end it at once).
RunResult run_gateway_binary(const std::filesystem::path& home) {
  // The order of the redirections matters: standard error is first pointed at the pipe, then
  // standard output is discarded. Reversed, both would go to /dev/null and err would stay empty.
  // PORT is removed so that a value inherited from the test's environment cannot replace the
  // configured port.
  std::string command = fmt::format("env -u PORT QORA_HOME='{}' '{}' 2>&1 >/dev/null", home.string(), QORA_BINARY_PATH);
  RunResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.err.append(buf, n);
  // The pipe has been read to its end by now, so the child cannot be stuck writing to a full pipe
  // while pclose waits for it.
  int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(Startup, DescriptorLimitIsRaisedToTheHardLimit) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // A soft limit may not exceed the hard one, so a hard limit below 256 is used as it is.
  low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const uint64_t raised = startup::raise_descriptor_limit();
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // An unlimited hard limit has no number to raise to, so 1 << 20, that is 1048576 descriptors, is
  // expected instead. The saved limits are already back in place here, because they apply to the
  // whole test process and later tests share it.
  const rlim_t expected = saved.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : saved.rlim_max;
  EXPECT_EQ(now.rlim_cur, expected);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  EXPECT_EQ(raised, static_cast<uint64_t>(expected));
}

TEST(Startup, FailuresPrintTheErrorAndExitWithOne) {
  TempDir home;
  // The JSON itself is valid; it is the host name that gets refused, so the run ends before it
  // listens.
  write_file(home.path() / "config.json", R"({"http":{"enabled":true,"port":4100,"host":"localhost"}})");
  auto bad_host = run_gateway_binary(home.path());
  EXPECT_EQ(bad_host.exit_code, 1);
  EXPECT_EQ(bad_host.err, "Error: 无效监听地址: localhost:4100\n\nCaused by:\n    invalid socket address syntax\n");

  // HTTP is off and the HTTPS entry has port 0 and an empty certPath, so start-up finds no
  // listener to open. This error has no cause, hence no "Caused by" part in the output.
  write_file(home.path() / "config.json",
             R"({"http":{"enabled":false},"https":{"enabled":true,"port":0,"certPath":"","keyPath":"k.pem"}})");
  auto none = run_gateway_binary(home.path());
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "Error: 没有可用的监听端口配置\n");

  // A port that is already taken: the system's bind error.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 so that the kernel picks a free one, which getsockname then reads back. The
  // socket is closed only after the gateway has run, so the gateway's own bind meets a port in
  // use.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  write_file(home.path() / "config.json",
             fmt::format(R"({{"http":{{"enabled":true,"port":{},"host":"127.0.0.1"}}}})", ntohs(addr.sin_port)));
  auto taken = run_gateway_binary(home.path());
  ::close(fd);
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_TRUE(taken.err.starts_with("Error: ")) << taken.err;
  // Only a fragment is compared because the rest of the text comes from the system.
  EXPECT_NE(taken.err.find("in use"), std::string::npos) << taken.err;
}

// A row left without an outcome by a run that ended mid-request is ended at the next start:
// status 0, the gateway's error text and source; finished rows and the daily metrics stay.
TEST(Startup, RowsLeftUnfinishedByAnEarlierRunAreEnded) {
  TempDir home;
  const auto db = home.path() / "data" / "gateway.db";
  std::filesystem::create_directories(db.parent_path());
  ASSERT_TRUE(storage::initialize_database(db));
  {
    // The inner block ends this connection's life before the gateway process opens the same
    // database.
    auto connection = storage::open_connection(db);
    ASSERT_TRUE(connection);
    // Row 1 gets no status or latency, as if cut mid-request. Row 2 is completed with status 200
    // and 5 ms, and the daily metrics hold that one request.
    ASSERT_TRUE(connection->execute_batch(
        "INSERT INTO request_logs (id, timestamp, endpoint, provider, model, stream) VALUES "
        "(1, 1, 'anthropic', 'p', 'cut', 1), (2, 2, 'anthropic', 'p', 'done', 0);"
        "UPDATE request_logs SET status_code = 200, latency_ms = 5 WHERE id = 2;"
        "INSERT INTO daily_metrics (date, endpoint, request_count, total_latency_ms) "
        "VALUES ('2026-01-01', 'anthropic', 1, 5);"));
  }
  // Start-up stops at the listener (a host name is refused), after the database work.
  write_file(home.path() / "config.json", R"({"http":{"enabled":true,"port":4100,"host":"localhost"}})");
  ASSERT_EQ(run_gateway_binary(home.path()).exit_code, 1);

  auto connection = storage::open_connection(db);
  ASSERT_TRUE(connection);
  // COALESCE gives nulls a visible form: a latency of -1 means it was never set, which 0 would not
  // show.
  auto rows = connection->prepare(
      "SELECT id, status_code, COALESCE(error, ''), COALESCE(error_source, ''), COALESCE(latency_ms, -1) "
      "FROM request_logs ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> seen;
  while (*rows->step()) {
    seen.push_back(fmt::format("{}|{}|{}|{}|{}", *rows->column_i64(0), *rows->column_i64(1), *rows->column_text(2),
                               *rows->column_text(3), *rows->column_i64(4)));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1|0|gateway stopped before the request finished|gateway|-1",
                                            "2|200|||5"}));
  // Sums still at 1 request and 5 ms show that ending row 1 did not count it into the daily
  // metrics.
  auto metrics = connection->prepare("SELECT SUM(request_count), SUM(total_latency_ms) FROM daily_metrics");
  ASSERT_TRUE(metrics);
  ASSERT_TRUE(*metrics->step());
  EXPECT_EQ(*metrics->column_i64(0), 1);
  EXPECT_EQ(*metrics->column_i64(1), 5);
}

// The gateway binary running in the background on a private home, with the PORT and stop
// grace given; killed at the end of the test if it is still running.
class GatewayProcess {
 public:
  GatewayProcess(const std::filesystem::path& home, uint16_t port, std::chrono::milliseconds grace) : port_(port) {
    const std::vector<std::string> set = {"QORA_HOME=" + home.string(), "PORT=" + std::to_string(port),
                                          "QORA_STOP_GRACE_MS=" + std::to_string(grace.count())};
    std::vector<std::string> env = set;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      // The comparison includes the equals sign, so "PORT=" replaces an inherited PORT but leaves
      // a variable such as PORTAL alone. Without this filter the child would receive two entries
      // for one name.
      const bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& mine) {
        return text.starts_with(mine.substr(0, mine.find('=') + 1));
      });
      if (!replaced) env.emplace_back(text);
    }
    std::vector<char*> envp;
    // These pointers refer into the strings of env, so env must not change between here and the
    // spawn. The closing null marks the end of the array.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is standard output; the tests print this file when an expectation fails.
    // Standard error stays that of the test process.
    posix_spawn_file_actions_addopen(&actions, 1, (home / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(QORA_BINARY_PATH), nullptr};
    // posix_spawn returns an error number instead of setting errno. A pid_ of -1 then makes the
    // other methods treat the gateway as not started.
    if (::posix_spawn(&pid_, QORA_BINARY_PATH, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Once exit_code_ is set the process has been reaped and its pid may belong to another process,
  // so it must not be signalled again.
  ~GatewayProcess() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would give one child two owners, each trying to kill and reap it.
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  bool serving() const {
    return pid_ > 0 && testkit::wait_until([&] { return testkit::fetch({.url = url("/health")}).status == 200; });
  }
  void signal(int number) const {
    // This check also protects the machine running the test: kill with a pid of -1 signals every
    // process the user is allowed to signal.
    ASSERT_GT(pid_, 0);
    ::kill(pid_, number);
  }
  // The exit code once the process has exited by itself; -1 when a signal ended it, nothing
  // when it is still running after the limit.
  std::optional<int> exit_code(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // A child can be reaped only once, so later calls return the stored code instead of waiting
    // again.
    if (pid_ <= 0 || exit_code_) return exit_code_;
    testkit::wait_until(
        [&] {
          int status = 0;
          // With WNOHANG, waitpid returns 0 while the child is still running, and the polling goes
          // on.
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        limit);
    return exit_code_;
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Binding to port 0 lets the kernel choose a free loopback port; the socket is closed again so
// that the gateway can bind that number.
uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A home whose configuration sends claude-test to the fake provider.
void configure_home(const std::filesystem::path& home, const testkit::FakeUpstream& fake) {
  // The variable points the config functions at this home only until the function returns, then
  // the earlier value is restored.
  testkit::ScopedEnv scoped_home("QORA_HOME", home.string());
  auto loaded = config::load_or_init_config(std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().full_text();
  loaded->config.providers.push_back(proxy_test::fake_provider(fake, "claude", "anthropic", {"claude-test"}));
  ASSERT_TRUE(config::save_config(loaded->paths, loaded->config));
}

// Gives one "status|error|source" text per logged request in id order. A successful request reads
// "200||", and one without an outcome reads "-1||".
std::vector<std::string> outcomes(const std::filesystem::path& home) {
  auto connection = storage::open_connection(home / "data" / "gateway.db");
  EXPECT_TRUE(connection);
  auto rows = connection->prepare(
      "SELECT COALESCE(status_code, -1), COALESCE(error, ''), COALESCE(error_source, '') FROM request_logs ORDER BY id");
  EXPECT_TRUE(rows);
  std::vector<std::string> seen;
  while (*rows->step()) {
    seen.push_back(fmt::format("{}|{}|{}", *rows->column_i64(0), *rows->column_text(1), *rows->column_text(2)));
  }
  return seen;
}

// The model name has to match the one configure_home registers, otherwise the request would not be
// routed to the fake provider.
testkit::FetchRequest model_request(const GatewayProcess& gateway, bool stream) {
  return {.url = gateway.url("/v1/messages"),
          .method = "POST",
          .body = util::dump_json(proxy_test::anthropic_body("claude-test", stream)),
          .headers = {"Content-Type: application/json"}};
}

// SIGTERM and SIGINT used to end the gateway as a crash does: the rows the log writer had not
// committed yet were lost and the exit was the signal's. A stop now commits them and exits 0.
TEST(Stop, RepliesRightBeforeTheSignalAreAllLogged) {
  // Each signal gets a fresh home, provider and gateway, so the rows counted below belong to one
  // run.
  for (int number : {SIGTERM, SIGINT}) {
    TempDir home;
    testkit::FakeUpstream fake;
    fake.set_default(testkit::UpstreamAnswer::anthropic_message("ok"));
    configure_home(home.path(), fake);
    GatewayProcess gateway(home.path(), unused_port(), std::chrono::milliseconds(10'000));
    ASSERT_TRUE(gateway.serving()) << testkit::read_file(home.path() / "out.log");
    constexpr int kReplies = 100;
    for (int i = 0; i < kReplies; ++i) {
      const auto reply = testkit::fetch(model_request(gateway, false));
      ASSERT_EQ(reply.status, 200) << reply.body;
    }
    gateway.signal(number);
    EXPECT_EQ(gateway.exit_code(), 0) << testkit::read_file(home.path() / "out.log");
    const auto rows = outcomes(home.path());
    EXPECT_EQ(rows.size(), static_cast<size_t>(kReplies));
    // The size check finds lost or extra rows; this count finds rows that are present but ended
    // with another outcome.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "200||"), kReplies) << number;
  }
}

// Requests in flight at the signal may finish within the grace; a stream still running when
// it ends is cut and its row ended as a crash would have left it.
TEST(Stop, StreamsFinishWithinTheGraceAndTheRestAreEndedAsStopped) {
  TempDir home;
  testkit::FakeUpstream fake;
  configure_home(home.path(), fake);
  GatewayProcess gateway(home.path(), unused_port(), std::chrono::milliseconds(3'000));
  ASSERT_TRUE(gateway.serving()) << testkit::read_file(home.path() / "out.log");

  auto held = testkit::UpstreamAnswer::sse_file(proxy_test::stream_file("anthropic_hello"));
  held.hold_before = 1;
  fake.push(std::move(held));
  auto finishing = std::async(std::launch::async, [&] { return testkit::fetch(model_request(gateway, true)); });
  // Waiting for the first request before queuing the second answer ties each answer to its
  // request. Otherwise the silent answer could go to the stream that is meant to finish.
  ASSERT_TRUE(fake.wait_for_requests(1));
  fake.push(testkit::UpstreamAnswer::head_then_silence());
  auto silent = std::async(std::launch::async, [&] { return testkit::fetch(model_request(gateway, true)); });
  // Both requests must have reached the provider before the signal, so that both are in flight
  // when the stop begins.
  ASSERT_TRUE(fake.wait_for_requests(2));

  gateway.signal(SIGTERM);
  // Released only after the signal, so the first stream completes during the 3 second grace. The
  // second never gets more than its head and is still open when the grace ends.
  fake.release();
  const auto finished = finishing.get();
  EXPECT_EQ(finished.status, 200);
  EXPECT_NE(finished.body.find("message_stop"), std::string::npos) << finished.body;
  EXPECT_EQ(gateway.exit_code(), 0) << testkit::read_file(home.path() / "out.log");
  // The reply of the cut stream is not checked, only waited for; its outcome is judged by its row.
  silent.get();
  EXPECT_EQ(outcomes(home.path()),
            (std::vector<std::string>{"200||", "0|gateway stopped before the request finished|gateway"}));
}

TEST(Stop, GraceFromTheEnvironment) {
  EXPECT_EQ(startup::stop_grace(nullptr), startup::kStopGrace);
  EXPECT_EQ(startup::stop_grace("250"), std::chrono::milliseconds(250));
  EXPECT_EQ(startup::stop_grace("0"), std::chrono::milliseconds(0));
  // Text that is not wholly a non-negative integer, or is too large, falls back to the default,
  // whereas "0" above is a real value meaning no grace.
  for (const char* ignored : {"", "-5", "1.5", "10s", "9999999999"}) {
    EXPECT_EQ(startup::stop_grace(ignored), startup::kStopGrace) << ignored;
  }
}

}  // namespace
