// The gateway executable: takes no arguments, serves until it is killed or a listener fails.
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "http/runtime.h"
#include "startup.h"
#include "util/logging.h"
#include "util/result.h"

int main() {
  // Keep freed heap memory instead of giving it back after every large request: page faults
  // on re-growth cost more than the memory.
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);

  std::unique_ptr<http::Runtime> runtime;
  try {
    runtime = std::make_unique<http::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  util::init_logging();

  util::Result<void> result = startup::run_gateway(*runtime);
  if (!result) {
    std::fputs(util::format_error_report(result.error()).c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // Listener tasks may still hold sockets and threads; the process ends here without
    // unwinding them, as a failed start-up should.
    std::_Exit(1);
  }
  return 0;
}
