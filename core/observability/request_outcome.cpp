// The request log's completion columns of one request outcome.
#include "core/observability/request_outcome.h"

namespace observability {

// Copies a finished request's figures into the form the row writes take. Absent optional fields
// stay absent and end up as NULL, but status and latency are plain numbers, so an outcome that
// never set them yields 0.
RequestLogUpdate completion_update(const RequestOutcome& outcome, std::optional<double> tpot_ms) {
  RequestLogUpdate update;
  update.latency_ms = outcome.latency_ms;
  update.status_code = outcome.status;
  update.input_tokens = outcome.usage.input_tokens;
  update.output_tokens = outcome.usage.output_tokens;
  update.cached_tokens = outcome.usage.cached_tokens;
  update.cache_read_tokens = outcome.usage.cache_read_tokens;
  update.cache_creation_tokens = outcome.usage.cache_creation_tokens;
  update.ttft_ms = outcome.ttft_ms;
  update.tpot_ms = tpot_ms;
  update.error = outcome.error;
  update.error_source = outcome.error_source;
  return update;
}

}  // namespace observability
