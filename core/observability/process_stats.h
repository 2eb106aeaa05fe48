// What the gateway reads of its own process from the operating system: CPU time used so far
// and resident memory. Behind a small interface so another platform can supply its own and
// tests can supply theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace observability {

class ProcessStatsReader {
 public:
  virtual ~ProcessStatsReader() = default;
  // CPU time (user and system) this process has used since it started, in nanoseconds;
  // nothing when the process cannot be found.
  virtual std::optional<uint64_t> cpu_time_ns() = 0;
  // Resident memory of this process in bytes; nothing when the process cannot be found.
  virtual std::optional<uint64_t> resident_memory_bytes() = 0;
};

// The reader of this platform (on Linux, /proc/self); one that finds nothing elsewhere.
std::unique_ptr<ProcessStatsReader> make_process_stats_reader();

// CPUs available to this process (its affinity mask on Linux); 1 when that cannot be told.
uint32_t available_cpu_count();

// This process's id.
uint32_t current_process_id();

}  // namespace observability
