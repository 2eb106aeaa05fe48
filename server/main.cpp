// The gateway executable: takes no arguments, serves until SIGTERM or SIGINT stops it (exit 0),
// it is killed, or a listener fails (exit 1).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <exception>
#include <memory>

#include "core/observability/log_writer.h"
#include "http/runtime.h"
#include "server/memory_trim.h"
#include "server/startup.h"
#include "core/util/logging.h"
#include "core/util/result.h"

int main() {
  // Before any other thread is made: arenas are handed out as threads first allocate. One for
  // each worker and one for each of the log writer's threads, which run beside the workers
  // under load: a writer thread given a worker's arena makes that worker wait for its lock.
  memory::tune_allocator(http::usable_cores() + observability::LogWriter::kThreads);

  std::unique_ptr<http::Runtime> runtime;
  try {
    runtime = std::make_unique<http::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  util::init_logging();
  boost::asio::co_spawn(runtime->executor(), memory::trim_when_idle(*runtime), boost::asio::detached);

  util::Result<void> result = startup::run_gateway(*runtime);
  if (!result) {
    std::fputs(util::format_error_report(result.error()).c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // Listener tasks may still hold sockets and threads; the process ends here without
    // unwinding them, as a failed start-up should.
    std::_Exit(1);
  }
  // Stopped: what was in flight is accounted and committed. The runtime is not unwound, as
  // destroying a request cut off by the stop would account it again, as left by its client.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
