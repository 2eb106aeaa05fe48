// How one model request ended, once: status, latency, token usage, first-token time and the
// error with its source. The relays fill it, the road and the stream finaliser complete it,
// and the accounting turns it into the row's completion, the day's metrics, the key's usage
// and the profiler turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/observability/request_log.h"
#include "core/stream/usage.h"

namespace observability {

struct RequestOutcome {
  std::uint16_t status = 0;
  std::int64_t latency_ms = 0;
  stream::UsageStats usage;
  std::optional<std::int64_t> ttft_ms;
  std::optional<std::string> error;
  std::optional<std::string> error_source;  // "upstream", "client" or "gateway"
};

// The row's completion columns for an outcome; `tpot_ms` is the time per output token when
// one was computed.
RequestLogUpdate completion_update(const RequestOutcome& outcome, std::optional<double> tpot_ms);

}  // namespace observability
