#include "server/memory_trim.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/observability/log_writer.h"
#include "http/client.h"
#include "server/read_pool.h"

namespace memory {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kTick = 1s;
// Less CPU than this in a tick counts as idle: timers and samplers alone stay below it.
constexpr std::chrono::microseconds kIdleCpu = 5ms;
// Growth of the resident size, or memory freed on the heaps, since the last trim that is
// worth a trim.
constexpr std::int64_t kWorthTrimming = 1 << 20;
// While requests come, freed memory at the top of a heap stays for the next request.
constexpr int kKeptWhileBusy = 256 << 20;
// Room left above a heap's top when it grows or shrinks: the allocator's default, 128 KiB,
// while requests come; none while trimming, or every heap keeps that much resident.
constexpr int kTopPadWhileBusy = 128 << 10;
// From this size a block is a mapping of its own, unmapped when freed.
constexpr int kOwnMapping = 8 << 20;
// A block whose free looks at the top of its heap: above the size whose free does (64 KiB),
// below a mapping of its own.
constexpr std::size_t kTopProbe = 128 << 10;

// Shrinks the top of the calling thread's heap, which malloc_trim leaves alone on every heap
// but the first: it shrinks only when a large block is freed into it with the trim threshold
// low, so one such block is taken and freed. Runs with the threshold and the top pad at zero.
void trim_own_heap_top() {
  void* volatile block = std::malloc(kTopProbe);
  std::free(block);
}

// With the trim threshold and the top pad at zero, a free that leaves the top of a heap free
// gives it back at once; malloc_trim and the threads' own releases run in that window.
void lower_trim_threshold() {
  mallopt(M_TRIM_THRESHOLD, 0);
  mallopt(M_TOP_PAD, 0);
}

// Back to keeping freed memory while requests come.
void restore_trim_threshold() {
  mallopt(M_TRIM_THRESHOLD, kKeptWhileBusy);
  mallopt(M_TOP_PAD, kTopPadWhileBusy);
}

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

// The figures as they are now. The heaps' count walks their free lists: it is read only once
// the process has been idle for a second.
MemoryFigures current_figures() {
  const struct mallinfo2 heaps = mallinfo2();
  return {resident_bytes(), static_cast<std::int64_t>(heaps.uordblks)};
}

// Blocks taken out of the threads' caches of small freed blocks, handed to one short-lived
// thread that frees them (see release_thread_memory).
std::mutex taken_mutex;
std::vector<void*> taken_blocks;

// What a thread does to give back its share (run on each thread while the trim threshold is
// low). Two things stay out of malloc_trim's reach:
// - the thread's cache of small freed blocks (up to 7 of each size up to about 1 KiB), which
//   the heap counts as in use: after a burst they lie scattered over it, one page each. The
//   cache is first filled to exactly 7 of each size (taking 7 and freeing them back; blocks the
//   heap hands out may pull more of their size into the cache, so only after the frees is
//   its count known), then emptied by taking those 7 again, and the taken blocks go to a thread
//   that frees them and ends: a thread's cache only empties into the heaps when it ends, so
//   freed by that thread they all go back to their heaps and merge with their neighbours;
// - the top of a thread's own heap, which shrinks only when a large block is freed into it
//   with the trim threshold low: one such block is taken and freed.
void release_thread_memory() {
  constexpr std::size_t kSizes = 64;  // cached sizes: 24, 40, ... 1032 bytes
  constexpr std::size_t kEach = 7;    // cached blocks of each size
  constexpr std::size_t kBlocks = kSizes * kEach;
  auto request = [](std::size_t index) { return 24 + 16 * (index / kEach); };
  std::array<void* volatile, kBlocks> held{};
  {
    // Room for this thread's blocks, made before the cache is emptied.
    std::lock_guard lock(taken_mutex);
    taken_blocks.reserve(taken_blocks.size() + kBlocks);
  }
  for (std::size_t i = 0; i < kBlocks; ++i) held[i] = std::malloc(request(i));
  for (std::size_t i = 0; i < kBlocks; ++i) std::free(held[i]);
  for (std::size_t i = 0; i < kBlocks; ++i) held[i] = std::malloc(request(i));
  {
    std::lock_guard lock(taken_mutex);
    for (std::size_t i = 0; i < kBlocks; ++i) taken_blocks.push_back(static_cast<void*>(held[i]));
  }
  trim_own_heap_top();
}

// Frees the blocks the threads took out of their caches on a thread of its own, whose cache
// empties into the heaps when it ends: by the time it is joined every block is back in its
// heap.
void free_taken_blocks() {
  std::vector<void*> blocks;
  {
    std::lock_guard lock(taken_mutex);
    blocks.swap(taken_blocks);
  }
  if (blocks.empty()) return;
  try {
    std::thread([&blocks] {
      for (void* block : blocks) std::free(block);
    }).join();
  } catch (const std::system_error&) {
    // No thread to be had: the blocks are freed here and stay in this thread's cache.
    for (void* block : blocks) std::free(block);
  }
}

}  // namespace

bool worth_trimming(const MemoryFigures& after_trim, const MemoryFigures& now) {
  if (now.resident < 0) return false;
  return now.resident - after_trim.resident >= kWorthTrimming ||
         after_trim.heap_in_use - now.heap_in_use >= kWorthTrimming;
}

void tune_allocator(unsigned arenas) {
  mallopt(M_ARENA_MAX, static_cast<int>(arenas));
  // Page faults on re-growth cost more than the memory while requests keep coming; the idle
  // trim below gives it back once they stop.
  mallopt(M_TRIM_THRESHOLD, kKeptWhileBusy);
  mallopt(M_MMAP_THRESHOLD, kOwnMapping);
}

void give_back_freed_heap() {
  lower_trim_threshold();
  trim_own_heap_top();
  malloc_trim(0);
  restore_trim_threshold();
}

asio::awaitable<void> trim_when_idle(http::Runtime& runtime) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last_cpu = cpu_used();
  MemoryFigures after_trim = current_figures();
  bool threshold_lowered = false;
  for (;;) {
    timer.expires_after(kTick);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (threshold_lowered) {
      // The threads have had a tick to hand their blocks back; what is free now is released.
      free_taken_blocks();
      malloc_trim(0);
      restore_trim_threshold();
      threshold_lowered = false;
      after_trim = current_figures();
      last_cpu = cpu_used();
      continue;
    }
    const auto cpu = cpu_used();
    const bool idle = cpu - last_cpu < kIdleCpu;
    last_cpu = cpu;
    if (!idle) continue;
    if (!worth_trimming(after_trim, current_figures())) continue;
    lower_trim_threshold();
    threshold_lowered = true;
    // The upstream client's idle easy handles (and what each holds) go first, on their workers.
    http::release_idle_client_memory();
    for (unsigned i = 0; i < runtime.thread_count(); ++i) {
      asio::post(runtime.worker(i), [] {
        // What the log writer handed back since this worker's last request goes first.
        observability::drain_thread_log_home();
        release_thread_memory();
      });
    }
    http::on_every_pool_thread(release_thread_memory);
    read_pool::on_every_thread(release_thread_memory);
    // The log writer's page cache fills during a burst (about 2 MB of the request log's
    // pages); it is freed between batches, on the writer's own thread, with that thread's
    // share of the heap.
    observability::release_log_writer_memory(release_thread_memory);
  }
}

}  // namespace memory
