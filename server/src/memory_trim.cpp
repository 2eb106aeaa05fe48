#include "memory_trim.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace memory {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kTick = 1s;
// Less CPU than this in a tick counts as idle: timers and samplers alone stay below it.
constexpr std::chrono::microseconds kIdleCpu = 5ms;
// Growth of the resident size since the last trim that is worth a trim.
constexpr std::int64_t kWorthTrimming = 1 << 20;

std::chrono::microseconds cpu_used() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return {};
  auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// The resident size in bytes, -1 when it cannot be read.
std::int64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return -1;
  long size = 0;
  long resident = 0;
  const int read = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  if (read != 2) return -1;
  return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

}  // namespace

void tune_allocator() {
  // Page faults on re-growth cost more than the memory while requests keep coming; the idle
  // trim below gives it back once they stop.
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

asio::awaitable<void> trim_when_idle() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last_cpu = cpu_used();
  std::int64_t after_trim = resident_bytes();
  for (;;) {
    timer.expires_after(kTick);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto cpu = cpu_used();
    const bool idle = cpu - last_cpu < kIdleCpu;
    last_cpu = cpu;
    if (!idle) continue;
    const std::int64_t resident = resident_bytes();
    if (resident < 0 || resident - after_trim < kWorthTrimming) continue;
    malloc_trim(0);
    after_trim = resident_bytes();
    last_cpu = cpu_used();
  }
}

}  // namespace memory
