// The fake upstream as a program, for scripts and benchmarks: answers every request on
// 127.0.0.1 with one canned answer until SIGINT or SIGTERM. The first line of standard
// output that starts with "http://" is its base URL ("http://127.0.0.1:PORT"; the port is
// chosen by the system).
//
//   fake_upstream [--status N] [--json FILE | --sse FILE] [--pieces N | --event-pieces] [--delay-ms N]
//                 [--threads N]
//
// Without a file the answer is a short Anthropic Messages reply. --sse streams the file
// as text/event-stream cut into N equal pieces (or, with --event-pieces, one piece per
// event: a cut after every blank line) with the delay before each; requests are not
// recorded.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_upstream.h"
#include "support/files.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: fake_upstream [--status N] [--json FILE | --sse FILE] [--pieces N | --event-pieces] "
               "[--delay-ms N] [--threads N]\n");
  return 2;
}

// The file's bytes into `out`; false when there is no such file.
bool read_file(const std::string& path, std::string& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  out = testkit::read_file(path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);

  unsigned status = 200;
  std::string json_path;
  std::string sse_path;
  std::size_t pieces = 1;
  long delay_ms = 0;
  unsigned threads = 2;
  bool event_pieces = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--event-pieces") {
      event_pieces = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--status") {
      status = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else if (arg == "--json") {
      json_path = value;
    } else if (arg == "--sse") {
      sse_path = value;
    } else if (arg == "--pieces") {
      pieces = std::max<std::size_t>(1, std::strtoul(value, nullptr, 10));
    } else if (arg == "--delay-ms") {
      delay_ms = std::strtol(value, nullptr, 10);
    } else if (arg == "--threads") {
      threads = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else {
      return usage();
    }
  }

  testkit::UpstreamAnswer answer = testkit::UpstreamAnswer::anthropic_message("Hello from the fake upstream.");
  std::string text;
  if (!sse_path.empty()) {
    if (!read_file(sse_path, text)) {
      std::fprintf(stderr, "cannot read %s\n", sse_path.c_str());
      return 1;
    }
    std::vector<std::size_t> cuts;
    if (event_pieces) {
      for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) {
        cuts.push_back(at + 2);
      }
    } else {
      for (std::size_t k = 1; k < pieces; ++k) cuts.push_back(text.size() * k / pieces);
    }
    answer = testkit::UpstreamAnswer::sse(text, cuts, std::chrono::milliseconds(delay_ms));
  } else if (!json_path.empty()) {
    if (!read_file(json_path, text)) {
      std::fprintf(stderr, "cannot read %s\n", json_path.c_str());
      return 1;
    }
    answer = testkit::UpstreamAnswer::json(status, text);
  }
  answer.status = status;

  // Signals wait for sigwait below; the server threads inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Benchmarks measure the gateway: the fake answers without checking each body's shape.
  testkit::FakeUpstream upstream({.record = false, .strict = false, .threads = threads});
  upstream.set_default(answer);
  std::cout << upstream.url() << std::endl;
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
