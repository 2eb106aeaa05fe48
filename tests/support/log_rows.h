// Puts request-log rows, daily metrics, key usage and profiler turns into a gateway database
// the way the server's log writer puts them there: the same row operations, prepared and then
// applied in order on one write connection inside one immediate transaction, with the batch's
// counter sums written just before COMMIT. Unlike the writer it runs on the caller's thread,
// commits nothing of a batch that failed and hands back that failure, so a test can check an
// error and read the rows at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/observability/log_operations.h"
#include "core/observability/log_writer.h"
#include "core/observability/request_log.h"
#include "core/observability/ticket_map.h"
#include "core/profiler/profiler_store.h"
#include "core/stream/usage.h"
#include "core/util/result.h"
#include "core/util/time.h"

namespace testkit {

class LogRows {
 public:
  explicit LogRows(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}

  // One batch of operations. Rows bound to tickets by earlier batches (or ticket_for) stay known.
  util::Result<void> apply(std::vector<observability::LogOperation> operations);

  // A ticket standing for row `id` (which need not exist), for operations on a row made elsewhere.
  observability::LogTicket ticket_for(int64_t id);

  // Each of these is one operation in a batch of its own.
  util::Result<int64_t> insert(observability::RequestLogInput input);
  util::Result<void> complete(int64_t id, observability::RequestLogUpdate update);
  util::Result<void> store_bodies(int64_t id, observability::PayloadTexts texts);
  util::Result<void> add_daily_metrics(std::string endpoint, int64_t latency_ms, stream::UsageStats usage,
                                       int64_t now_ms = util::now_ms());
  util::Result<void> add_key_usage(int64_t key_id, stream::UsageStats usage);
  // The profiler turn of a request (its log_id set by the caller); returns the turn's id.
  util::Result<int64_t> append_profiler_turn(profiler::ProfilerTurnInput turn);

 private:
  std::filesystem::path db_path_;
  observability::TicketMap<int64_t> rows_;
  observability::LogTicket next_ticket_ = 1;
};

}  // namespace testkit
