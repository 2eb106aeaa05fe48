// The request log's writer: one thread that owns the database's write connection and applies
// queued row operations in queue order, committing everything queued so far in one
// transaction. Callers never wait on SQLite: they queue operations and hold a ticket that the
// writer turns into a row id once the row's insert has committed.
//
// A failed statement or COMMIT is never taken for success: the transaction is rolled back and
// the batch tried once more, then each operation in a transaction of its own, so one bad row
// cannot take the others with it. Row ids learnt inside a transaction that did not commit are
// forgotten, so a later operation can never land on a row that belongs to another request.
// While another process holds the database's write lock the writer waits SQLite's busy
// timeout once per attempt and keeps its queue; meanwhile the queue's bound drops new
// operations instead of holding up their callers. Each kind of failure warns at most once per
// window however often it recurs. Storage counts as failing from the first failed write until
// every kind of write that failed because of the storage (a full disk, an I/O error, a lock)
// has succeeded again: on a full disk small writes may still fit while larger ones fail, and
// those are no recovery. The recovery is then recorded by one gateway event, and storage counts
// as failing until that event is written too. The prepare steps of a large batch (the
// bodies' compression, much of the writer's work) are shared with two helper threads, which
// also prepare the groups queued meanwhile while the writer thread commits, so that a busy
// gateway's single writer does not fall behind; a writer that keeps up prepares alone. A large
// handled batch goes back to the homes of the threads that submitted it, which free it
// themselves (see LogHome); what has no home the helpers destroy. Meanwhile a thread of their
// own runs the write-ahead log's checkpoints (with its own connection) while the writer goes
// on committing.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/observability/log_batch_totals.h"
#include "core/observability/request_log.h"
#include "core/observability/ticket_map.h"
#include "core/storage/sqlite.h"
#include "core/util/result.h"
#include "core/util/warning_limiter.h"

namespace observability {

// A request's row in the writer's queue; 0 stands for none.
using LogTicket = std::uint64_t;

struct LogOperation;

// What an operation sees while it runs: the write connection inside the open transaction, the
// row ids of tickets (committed earlier or inserted earlier in this transaction), and the
// counter sums the transaction writes just before its COMMIT.
class LogWriteScope {
 public:
  // What fold_writes notes for a pass; the writer keeps one for all its passes so that their
  // tables are allocated once.
  struct Folds {
    // Tickets whose row this pass inserts, with the completion folded in (or none).
    TicketMap<const RequestLogUpdate*> inserted;
    // Per ticket: the bodies of the first payload write of its current run, and what the
    // run has merged so far (an index into `merged` plus one; 0 while it has one write).
    struct PayloadRun {
      const CompressedPayload* first = nullptr;
      std::size_t merged = 0;
    };
    TicketMap<PayloadRun> payload_runs;
    // Payload writes of this pass (by the address of their bodies) that write other bodies
    // than their own: the index of the merged bodies plus one, or 0 for none.
    TicketMap<std::size_t> folded_payloads;
    std::vector<CompressedPayload> merged;

    void clear();
    void release();
  };

  // The row ids committed before and bound in this transaction, the counter sums and what the
  // passes fold: the caller keeps them all, so that their tables are allocated once.
  LogWriteScope(storage::Connection& connection, const TicketMap<std::int64_t>& committed,
                TicketMap<std::int64_t>& pending, LogBatchTotals& totals, Folds& folds) noexcept
      : connection_(connection), committed_(committed), pending_(pending), totals_(totals), folds_(folds) {}

  storage::Connection& connection() noexcept { return connection_; }
  LogBatchTotals& totals() noexcept { return totals_; }
  [[nodiscard]] std::optional<std::int64_t> row_id(LogTicket ticket) const;
  // Known to later operations at once, and to everyone once the transaction commits.
  void bind_row(LogTicket ticket, std::int64_t row_id) { pending_.assign(ticket, row_id); }

  // The completion that this pass writes with the insert of `ticket`'s row (both are in the
  // pass, the completion after the insert), or nothing; see LogOperation::completes_row.
  [[nodiscard]] const RequestLogUpdate* folded_completion(LogTicket ticket) const;
  // The bodies a payload write whose own bodies are `own` writes in this pass: `own`; for the
  // first of several writes of one request's payload row, all of theirs (a later body over an
  // earlier one); nothing for the later ones, written by the first. See
  // LogOperation::writes_payload.
  [[nodiscard]] const CompressedPayload* payload_to_write(const CompressedPayload* own) const;
  // Before a pass (apply_batch): notes which completions are folded into their row's insert
  // and which payload writes into an earlier one.
  void fold_writes(const std::vector<LogOperation*>& operations);

 private:
  storage::Connection& connection_;
  const TicketMap<std::int64_t>& committed_;
  TicketMap<std::int64_t>& pending_;
  LogBatchTotals& totals_;
  Folds& folds_;
};

// One queued write.
struct LogOperation {
  std::string_view kind;  // names the operation in warnings; a static text
  std::size_t bytes = 0;  // the memory it holds, counted against the queue's bound
  // Runs on the writer thread before the transaction opens (compression); may be empty.
  std::function<void()> prepare;
  std::function<util::Result<void>(LogWriteScope&)> apply;
  // Once handled, the writer forgets this ticket's row id (the request's last operation).
  LogTicket releases = 0;
  // A request row's insert names its ticket in `inserts_row`; its completion names it in
  // `completes_row` with its values in `completion`. When one pass holds both, the insert
  // writes the row with the completion's values at once and the completion writes nothing:
  // one INSERT instead of an INSERT and an UPDATE, and the same row.
  LogTicket inserts_row = 0;
  LogTicket completes_row = 0;
  std::shared_ptr<const RequestLogUpdate> completion;
  // A write of the ticket's payload row names it in `writes_payload`; `payload` gives its
  // bodies once prepared (nothing when they could not be made). Several of one request in a
  // pass are written by the first of them with one statement, as the upserts in order would
  // have left the row; its apply asks LogWriteScope::payload_to_write what to write.
  LogTicket writes_payload = 0;
  std::function<const CompressedPayload*()> payload;
};

// What failed in a batch: the operation's kind (or the summed counters') and its error.
struct BatchFailure {
  std::string_view kind;
  util::Error error;
};

// What one batch does inside the transaction its caller holds: every operation in order (a
// row's completion folded into its insert when both are there, a request's payload writes
// into its first), then the counters summed over them. The rows it inserts go to the scope's pending map; they are
// real only once the caller commits. On a failure the caller rolls back.
util::Result<void, BatchFailure> apply_batch(LogWriteScope& scope, const std::vector<LogOperation*>& operations);

// Where the memory of a thread's handled log writes goes back to. Each free of a block that
// another thread allocated takes the lock of that thread's allocator arena; a busy request
// thread holds its own often, so a writer that frees large batches of the requests' closures
// and texts itself mostly waits on those locks. A busy writer hands such batches back to the
// home of the thread that submitted them instead, and that thread frees them with drain().
class LogHome {
 public:
  // Takes the operations of `batches` (any thread); they are destroyed by the next drain().
  void give(std::vector<std::vector<LogOperation>>& batches);
  // Whether anything waits for drain(); may be stale, never wrong for long.
  [[nodiscard]] bool has_garbage() const noexcept { return has_garbage_.load(std::memory_order_relaxed); }
  // Destroys what was given so far (the home thread).
  void drain();

 private:
  std::mutex mutex_;
  std::vector<std::vector<LogOperation>> garbage_;
  std::atomic<bool> has_garbage_{false};
};

// Texts up to this size that an operation's prepare step is done with stay with the operation,
// to be freed with it (by its home, when the writer is busy); larger ones are freed at once,
// so that a long body is not held twice.
inline constexpr std::size_t kTextsKeptAfterPrepare = 64 * 1024;

// The home of the groups the calling thread submits from now on; none (the writer frees them)
// unless set. A thread that sets one drains it while it runs.
void set_thread_log_home(std::shared_ptr<LogHome> home);
LogHome* thread_log_home() noexcept;
// Drains the calling thread's home, if it has one.
void drain_thread_log_home();

enum class SubmitOutcome {
  Queued,
  Full,     // the queue is at its bound while storage works: submit again once the writer made room
  Dropped,  // the queue is at its bound while storage fails: the operations were dropped
};

class LogWriter {
 public:
  static constexpr std::size_t kQueueLimitBytes = std::size_t{64} << 20;
  // Threads that help the writer thread prepare large batches (compressing payloads).
  static constexpr unsigned kPrepareHelpers = 2;
  // Every thread a writer runs under load: its own, the helpers and the checkpoint thread.
  static constexpr unsigned kThreads = 1 + kPrepareHelpers + 1;
  // A kind of failure warns at most once in this window.
  static constexpr std::chrono::milliseconds kWarningInterval{10'000};
  using Opener = std::function<util::Result<storage::Connection>()>;

  // Opens the write connection with `open` (by default the gateway's connection rule on
  // `db_path`) on the writer thread; an open that fails is retried with every batch.
  explicit LogWriter(std::filesystem::path db_path, Opener open = {}, std::size_t queue_limit = kQueueLimitBytes,
                     std::chrono::milliseconds warning_interval = kWarningInterval);
  // Handles everything already queued, then stops the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  [[nodiscard]] const std::filesystem::path& db_path() const noexcept { return db_path_; }
  LogTicket new_ticket() noexcept;

  // Who wakes the writer thread for a submitted group: the submit itself, or the caller
  // through wake() once it has done what should not wait behind the wake-up (a request's road
  // wakes it after its reply is on its way; on a VM waking a sleeping thread costs several
  // microseconds).
  enum class Wake { now, later };

  // Queues `operations` as one group, applied in order after everything queued before. They
  // are taken (moved from) unless the outcome is Full.
  SubmitOutcome submit(std::vector<LogOperation>&& operations, Wake wake = Wake::now);
  // Wakes the writer thread for what was queued with Wake::later.
  void wake();
  // Queues past the bound while storage works, for callers that cannot wait (destructors);
  // drops like submit while storage fails.
  SubmitOutcome submit_unbounded(std::vector<LogOperation>&& operations, Wake wake = Wake::now);

  // Replaces the queue's bound for the groups submitted from now on (a test shrinks it to fill
  // the queue with a few requests).
  void set_queue_limit(std::size_t bytes);

  // Waits until everything queued before the call has been handled (committed, or dropped
  // after its failures), at most `limit`; false when the limit ran out first.
  bool flush(std::chrono::milliseconds limit);

  struct Stats {
    std::uint64_t committed_batches = 0;
    std::uint64_t failed_operations = 0;   // gave up after their own transaction failed
    std::uint64_t dropped_operations = 0;  // never queued: the bound was reached while failing
    std::size_t queued_bytes = 0;
    bool failing = false;
  };
  [[nodiscard]] Stats stats() const;

  // Asks the writer thread to give back what it keeps between batches (the connection's page
  // cache, the bookkeeping maps' tables) once its queue is empty, and to run `on_writer_thread`
  // there (the allocator's per-thread cache lives on that thread). Returns at once; the next
  // batch builds back what it needs.
  void release_memory(std::function<void()> on_writer_thread = {});

 private:
  class PrepareCrew;
  class Checkpointer;
  struct Group {
    std::vector<LogOperation> operations;
    std::size_t bytes = 0;
    std::uint64_t sequence = 0;
    std::shared_ptr<LogHome> home;  // the submitting thread's, if it has one
  };
  // Failed: the storage failed (or could not be opened); Refused: the operations' own error
  // (a statement SQLite refused, an operation that threw), which says nothing of the storage.
  enum class Attempt { Committed, Busy, Failed, Refused };

  SubmitOutcome enqueue(std::vector<LogOperation>& operations, bool bounded, Wake wake);
  void run();
  bool ensure_connection();
  // Tries `operations` in one transaction; on Committed their rows are known to everyone.
  Attempt attempt(std::vector<LogOperation*>& operations, std::string& failure);
  // One batch: whole, whole again, then one operation at a time. False when the database was
  // locked and the rest must wait for the next round.
  bool handle(std::deque<Group>& batch);
  // Runs the prepare steps of `operations` (each once), a large batch's shared with helpers;
  // `groups` is the size of the batch they belong to.
  void prepare(std::vector<LogOperation*>& operations, std::size_t groups);
  // On a helper, while the writer thread commits: runs the prepare steps of the next queued
  // groups no helper has taken yet. False when there are none.
  bool prepare_ahead();
  void note_failure(std::string_view kind, const std::string& message);
  // A write of `kind` failed because of the storage; storage fails until one succeeds.
  void note_unwritten(std::string_view kind);
  // Writes of these kinds committed: the failures of those kinds are over.
  void note_written(std::initializer_list<std::string_view> kinds);
  void note_written(const std::vector<LogOperation*>& operations);
  // Ends a failing spell once no kind that failed is left: records the event that tells of it.
  void recover_if_written();
  void release_idle_memory(const std::function<void()>& on_writer_thread);
  // Hands the operations of a handled batch's groups that have a home back to it.
  void send_home(std::deque<Group>& batch);

  std::filesystem::path db_path_;
  Opener open_;

  mutable std::mutex mutex_;
  std::size_t queue_limit_;
  std::condition_variable wake_;     // the writer: work arrived or stop
  std::condition_variable handled_;  // flushers
  std::deque<Group> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t next_sequence_ = 1;
  std::uint64_t handled_sequence_ = 0;
  bool stopping_ = false;
  bool failing_ = false;
  // A release asked for and not yet run (its callback may be empty).
  std::optional<std::function<void()>> release_on_thread_;
  Stats stats_;
  // Preparing ahead: helpers take queued groups after this sequence; how many takes are still
  // running; held off while the writer thread waits for them; what failed meanwhile.
  std::uint64_t ahead_after_ = 0;
  std::size_t ahead_running_ = 0;
  bool ahead_held_ = false;
  std::condition_variable ahead_done_;
  std::vector<std::string> ahead_failures_;

  // The writer thread's own state.
  std::optional<storage::Connection> connection_;
  TicketMap<std::int64_t> rows_;
  // Per transaction, kept for their memory: rows inserted so far, counter sums, what a pass
  // folds.
  TicketMap<std::int64_t> pending_rows_;
  LogBatchTotals totals_;
  LogWriteScope::Folds folds_;
  std::vector<LogOperation*> batch_operations_;  // the batch being handled, kept for its memory
  std::vector<LogOperation*> preparing_;         // its operations with a prepare step
  // What send_home gathers per home, kept for its memory.
  std::vector<std::pair<LogHome*, std::vector<std::vector<LogOperation>>>> homeward_;
  // Helper threads for the prepare steps (compression) of large batches: started by the first
  // one, ended when the writer releases its idle memory.
  std::unique_ptr<PrepareCrew> crew_;
  // Runs the write-ahead log's checkpoints while the helpers run; started and ended with them.
  std::unique_ptr<Checkpointer> checkpointer_;
  std::optional<std::chrono::steady_clock::time_point> failing_since_;
  std::string first_failure_;
  std::uint64_t failures_since_ = 0;
  // Kinds of write (static texts) that failed because of the storage and have not
  // succeeded since.
  std::vector<std::string_view> unwritten_kinds_;
  util::WarningLimiter failure_warnings_;  // one warning per kind of failure per window
  util::WarningLimiter drop_warnings_;     // the full queue's drops, as one kind
  std::uint64_t dropped_seen_ = 0;
  std::atomic<LogTicket> next_ticket_{1};

  std::thread thread_;
};

// The live writer of `db_path`, started on first use and kept while anybody holds it.
std::shared_ptr<LogWriter> log_writer_for(const std::filesystem::path& db_path);
// Waits for the live writer of `db_path`, if any, as LogWriter::flush; true without one.
bool flush_log_writes(const std::filesystem::path& db_path,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));
// Asks every live writer to release its idle memory (LogWriter::release_memory).
void release_log_writer_memory(const std::function<void()>& on_writer_thread = {});

}  // namespace observability
