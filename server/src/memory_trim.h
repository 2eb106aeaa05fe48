// Gives the heap's freed memory back to the system once the gateway goes quiet. The
// allocator keeps what a burst, a large body or a login freed (so the next one does not pay
// page faults to grow the heap again); a timer notices when the process has been idle for a
// second after its resident size grew, and trims then, so an idle gateway returns to its
// idle size within a few seconds and a busy one never pays for a trim.
//
//   memory::tune_allocator();                                   // first thing in main
//   asio::co_spawn(runtime.executor(), memory::trim_when_idle(), asio::detached);
#pragma once

#include <boost/asio/awaitable.hpp>

namespace memory {

// Sets the allocator's thresholds: freed memory is never handed back on free() and bodies
// up to 32 MiB come from the heap rather than a fresh mapping each.
void tune_allocator();

// Runs until its executor stops: once a second, when the process used almost no CPU in the
// last second and its resident size is more than 1 MiB above what it was after the last
// trim, gives free heap pages back to the system.
boost::asio::awaitable<void> trim_when_idle();

}  // namespace memory
