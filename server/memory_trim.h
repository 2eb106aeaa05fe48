// Gives the heap's freed memory back to the system once the gateway goes quiet. The
// allocator keeps what a burst or a large body freed (so the next one does not pay page
// faults to grow the heap again); a timer notices when the process has been idle for a
// second after its resident size grew or its heaps freed memory, and trims then, so an idle
// gateway returns to its idle size within a few seconds and a busy one never pays for a trim.
//
//   memory::tune_allocator(cores + observability::LogWriter::kThreads);  // before the other threads
//   asio::co_spawn(runtime.executor(), memory::trim_when_idle(runtime), asio::detached);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "http/runtime.h"

namespace memory {

// What the trim looks at: the process's resident bytes and the bytes its heaps hand out.
struct MemoryFigures {
  std::int64_t resident = 0;
  std::int64_t heap_in_use = 0;
};

// Whether an idle process whose figures were `after_trim` right after the last trim and are
// `now` has more than 1 MiB to give back: it grew since, or it freed that much since (a
// burst's connections or streams that ended after the trim, while nothing grew).
bool worth_trimming(const MemoryFigures& after_trim, const MemoryFigures& now);

// Sets the allocator up: at most `arenas` heaps (one per worker and per log writer thread;
// the pool threads share them), freed heap memory kept while requests come, and blocks of
// 8 MiB or more (a password hash's 16 MiB) mapped on their own so that freeing them returns
// them at once. Bodies of a few MB still come from the heap and are reused without page
// faults.
void tune_allocator(unsigned arenas);

// Gives the free pages of every heap, and the top of the calling thread's own, back to the
// system now, busy or not: for a thread that has just freed tens of MB it will not need again
// soon (a long body made into its stored form), which the heaps would otherwise keep until the
// gateway goes idle. For a moment every thread's frees give back the top of its heap.
void give_back_freed_heap();

// Runs until its executor stops: once a second, when the process used almost no CPU in the
// last second and worth_trimming holds, gives free heap pages back to the system, those of every worker's and every pool
// thread's heap included, and has the log writer free its database page cache.
boost::asio::awaitable<void> trim_when_idle(http::Runtime& runtime);

}  // namespace memory
