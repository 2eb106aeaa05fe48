// Process figures from /proc/self on Linux: CPU ticks from "stat", resident pages from "statm".
#include "core/observability/process_stats.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace observability {

namespace {

#ifdef __linux__
// Reads this process's CPU time, resident memory, usable CPU count and id from the operating
// system. On Linux the factory hands out a reader that opens and parses a /proc/self file afresh
// on each call, so it keeps no state between readings; elsewhere it hands out one whose readings
// are absent. A file that cannot be opened or parsed also gives an absent reading, so callers
// handle both cases alike.
class ProcSelfReader final : public ProcessStatsReader {
 public:
  std::optional<uint64_t> cpu_time_ns() override {
    std::ifstream file("/proc/self/stat");
    std::string line;
    if (!file || !std::getline(file, line)) return std::nullopt;
    // The command name (field 2) is in parentheses and may itself hold blanks or ')'; the
    // fields after the last ')' start with field 3 (state); utime and stime are fields 14, 15.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string skipped;
    // Eleven words, fields 3 to 13, are skipped, which leaves the stream just before utime.
    for (int field = 3; field < 14; ++field) {
      if (!(fields >> skipped)) return std::nullopt;
    }
    uint64_t user_ticks = 0;
    uint64_t system_ticks = 0;
    if (!(fields >> user_ticks >> system_ticks)) return std::nullopt;
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return std::nullopt;
    // The product is formed in 128 bits because ticks times a billion can outgrow 64 bits before
    // the division. With 100 ticks per second, 250 ticks give 2,500,000,000 ns.
    const auto ticks = static_cast<unsigned __int128>(user_ticks) + system_ticks;
    return static_cast<uint64_t>(ticks * 1'000'000'000u / static_cast<uint64_t>(ticks_per_second));
  }

  std::optional<uint64_t> resident_memory_bytes() override {
    std::ifstream file("/proc/self/statm");
    uint64_t size_pages = 0;
    uint64_t resident_pages = 0;
    if (!file || !(file >> size_pages >> resident_pages)) return std::nullopt;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return std::nullopt;
    return resident_pages * static_cast<uint64_t>(page_size);
  }
};
#endif

class UnavailableReader final : public ProcessStatsReader {
 public:
  std::optional<uint64_t> cpu_time_ns() override { return std::nullopt; }
  std::optional<uint64_t> resident_memory_bytes() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<ProcessStatsReader> make_process_stats_reader() {
#ifdef __linux__
  return std::make_unique<ProcSelfReader>();
#else
  return std::make_unique<UnavailableReader>();
#endif
}

uint32_t available_cpu_count() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call can fail, for instance when the kernel's CPU mask is larger than cpu_set_t; the count
  // then comes from the fallback below.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint32_t>(count);
  }
#endif
  // The standard library may answer 0 for "unknown", so the result is raised to 1 and callers can
  // divide by it.
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

}  // namespace observability
