// Applies log operations in one transaction on the caller's thread, as the log writer applies
// one batch.
#include "support/log_rows.h"

#include <utility>

#include "core/observability/db.h"
#include "core/observability/log_batch_totals.h"
#include "core/storage/sqlite.h"

namespace testkit {

// Prepares the operations, applies them as one batch and commits; the first failure returns before
// the commit, so the batch takes effect as a whole or not at all.
util::Result<void> LogRows::apply(std::vector<observability::LogOperation> operations) {
  // Compression runs before the transaction opens, as on the writer thread.
  for (auto& operation : operations) {
    // `prepare` is optional, and calling an empty one would throw.
    if (operation.prepare) operation.prepare();
  }
  auto db = observability::open_db(db_path_);
  if (!db) return std::move(db).error();
  // Declared before the transaction, so it is destroyed after it: the write lock is held until the
  // transaction has ended on each return path.
  auto writing = db->lock_writes();
  // Immediate mode takes SQLite's write lock at the start instead of at the first write, so
  // contention shows up here and not halfway through the batch.
  auto transaction = storage::Transaction::begin(**db, storage::Transaction::Mode::Immediate);
  if (!transaction) return std::move(transaction).error();
  observability::TicketMap<int64_t> pending;
  observability::LogBatchTotals totals;
  observability::LogWriteScope::Folds folds;
  observability::LogWriteScope scope(**db, rows_, pending, totals, folds);
  // These pointers refer to elements of `operations`, which must not grow or shrink until the
  // batch has been applied.
  std::vector<observability::LogOperation*> batch;
  for (auto& operation : operations) batch.push_back(&operation);
  if (auto applied = observability::apply_batch(scope, batch); !applied) return std::move(applied).error().error;
  if (auto committed = transaction->commit(); !committed) return committed;
  // Ticket-to-row pairs move into `rows_` only after the commit, so a failed batch leaves no
  // ticket pointing at a row that was never stored.
  pending.for_each([this](observability::LogTicket ticket, int64_t id) { rows_.assign(ticket, id); });
  return util::ok();
}

// Operations name their row by ticket, so an existing row id gets a fresh ticket here. Each call
// makes a new one, even for the same id, and the id itself is not checked.
observability::LogTicket LogRows::ticket_for(int64_t id) {
  const observability::LogTicket ticket = next_ticket_++;
  rows_.assign(ticket, id);
  return ticket;
}

util::Result<int64_t> LogRows::insert(observability::RequestLogInput input) {
  const observability::LogTicket ticket = next_ticket_++;
  std::vector<observability::LogOperation> operations;
  operations.push_back(observability::insert_row_operation(ticket, std::move(input)));
  if (auto applied = apply(std::move(operations)); !applied) return std::move(applied).error();
  // The commit step in `apply` has put this ticket into `rows_`, which is how the new row's id
  // gets back to the caller.
  return *rows_.find(ticket);
}

util::Result<void> LogRows::complete(int64_t id, observability::RequestLogUpdate update) {
  std::vector<observability::LogOperation> operations;
  operations.push_back(observability::completion_operation(ticket_for(id), std::move(update)));
  return apply(std::move(operations));
}

util::Result<void> LogRows::store_bodies(int64_t id, observability::PayloadTexts texts) {
  std::vector<observability::LogOperation> operations;
  operations.push_back(observability::payload_operation(ticket_for(id), std::move(texts)));
  return apply(std::move(operations));
}

util::Result<void> LogRows::add_daily_metrics(std::string endpoint, int64_t latency_ms, stream::UsageStats usage,
                                              int64_t now_ms) {
  std::vector<observability::LogOperation> operations;
  // Built without a ticket, as this operation is given an endpoint and a time instead of a log
  // row.
  operations.push_back(observability::daily_metrics_operation(std::move(endpoint), latency_ms, usage, now_ms));
  return apply(std::move(operations));
}

util::Result<void> LogRows::add_key_usage(int64_t key_id, stream::UsageStats usage) {
  std::vector<observability::LogOperation> operations;
  operations.push_back(observability::key_usage_operation(key_id, usage));
  return apply(std::move(operations));
}

util::Result<int64_t> LogRows::append_profiler_turn(profiler::ProfilerTurnInput turn) {
  // The server's turn operation runs the same append inside the writer's transaction.
  int64_t turn_id = 0;
  observability::LogOperation operation;
  operation.kind = "profiler turn";
  // Capturing locals by reference works because `apply` runs the operation before it returns; the
  // same lambda on a queue would outlive them.
  operation.apply = [&turn, &turn_id](observability::LogWriteScope& scope) -> util::Result<void> {
    auto appended = profiler::append_profiler_turn_on(scope.connection(), turn);
    if (!appended) return std::move(appended).error();
    turn_id = *appended;
    return util::ok();
  };
  std::vector<observability::LogOperation> operations;
  operations.push_back(std::move(operation));
  // `turn_id` is set before the commit, so it is handed out only once `apply` has succeeded;
  // otherwise the caller could receive the id of a turn that was not kept.
  if (auto applied = apply(std::move(operations)); !applied) return std::move(applied).error();
  return turn_id;
}

}  // namespace testkit
