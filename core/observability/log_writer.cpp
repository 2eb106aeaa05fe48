// The request log's writer thread, its queue and its failure handling.
#include "core/observability/log_writer.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/events/gateway_events.h"
#include "core/storage/connection.h"
#include "core/util/logging.h"
#include "core/util/time.h"

namespace observability {

namespace {

// A stopping writer whose database stays locked gives up on what is left after this many
// busy waits instead of holding the process's exit.
constexpr int kBusyAttemptsWhileStopping = 1;

// A batch with at least this many prepare steps shares them with the helper threads; a
// smaller one (a quiet gateway's single request) is prepared on the writer thread alone.
constexpr std::size_t kSharedPrepareSteps = 16;
// How many queued groups a helper takes at once when it prepares ahead.
constexpr std::size_t kAheadGroups = 16;
// How much of handled batches (in the bytes counted against the queue's bound) may wait for a
// helper to destroy them: memory the bound no longer counts.
constexpr std::size_t kDisposeBacklogBytes = std::size_t{8} << 20;

// The log's threads (writer, prepare helpers, checkpointer) ask the scheduler for the longest
// time slice it grants. The scheduler tends to wake a thread on the core of the thread that
// woke it, so the writer often runs on the core of a worker, the provider or the client of a
// request in flight; a thread with the usual slice woken there then waits for the writer's
// batch to end. A long slice puts the writer's turn behind theirs: what wakes on its core runs
// first. Unlike a lower priority, it leaves the log threads their full share of a busy
// machine, so they keep up with the road. Kernels without per-thread slices ignore it.
constexpr std::uint64_t kLogThreadSliceNs = 100'000'000;

// The kernel's sched_attr, first version (the C library has no wrapper for these calls).
struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime = 0;  // for the normal and batch policies: the slice asked for
  std::uint64_t deadline = 0;
  std::uint64_t period = 0;
};

// Names the calling thread and asks for the log threads' slice, keeping its policy and nice
// value. A refusal leaves the thread as it was: the slice only orders turns.
void start_log_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
  SchedAttr attr;
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
  attr.flags = 0;
  attr.runtime = kLogThreadSliceNs;
  syscall(SYS_sched_setattr, 0, &attr, 0);
}

// Runs `op`'s prepare step, once whatever happens; a step that throws gives its message.
std::optional<std::string> prepare_once(LogOperation& op) {
  std::optional<std::string> failure;
  try {
    op.prepare();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  op.prepare = nullptr;
  return failure;
}

bool is_busy(int extended_code) {
  const int primary = extended_code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Whether a failed write failed because of the storage rather than its own statement: such a
// failure lasts until a write of the same kind gets through.
bool is_storage_fault(int extended_code) {
  switch (extended_code & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_NOMEM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

thread_local std::shared_ptr<LogHome> this_thread_home;

}  // namespace

void LogHome::give(std::vector<std::vector<LogOperation>>& batches) {
  std::lock_guard lock(mutex_);
  if (garbage_.empty()) {
    garbage_.swap(batches);
  } else {
    for (auto& operations : batches) garbage_.push_back(std::move(operations));
  }
  batches.clear();
  has_garbage_.store(true, std::memory_order_relaxed);
}

void LogHome::drain() {
  std::vector<std::vector<LogOperation>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(garbage_);
    has_garbage_.store(false, std::memory_order_relaxed);
  }
  // Destroyed here, outside the lock: the writer never waits for these frees.
}

void set_thread_log_home(std::shared_ptr<LogHome> home) { this_thread_home = std::move(home); }

LogHome* thread_log_home() noexcept { return this_thread_home.get(); }

void drain_thread_log_home() {
  if (this_thread_home) this_thread_home->drain();
}

std::optional<std::int64_t> LogWriteScope::row_id(LogTicket ticket) const {
  if (ticket == 0) return std::nullopt;
  if (const std::int64_t* row = pending_.find(ticket)) return *row;
  if (const std::int64_t* row = committed_.find(ticket)) return *row;
  return std::nullopt;
}

void LogWriteScope::Folds::clear() {
  inserted.clear();
  payload_runs.clear();
  folded_payloads.clear();
  merged.clear();
}

void LogWriteScope::Folds::release() {
  inserted.release();
  payload_runs.release();
  folded_payloads.release();
  std::vector<CompressedPayload>().swap(merged);
}

// Threads that run a batch's prepare steps beside the writer thread, taking the next step
// not yet taken until none is left. The steps are independent of each other (each compresses
// its own texts); each runs exactly once.
class LogWriter::PrepareCrew {
 public:
  // `ahead` prepares queued groups while the writer thread commits (see prepare_ahead).
  PrepareCrew(unsigned helpers, std::function<bool()> ahead) : ahead_(std::move(ahead)) {
    for (unsigned i = 0; i < helpers; ++i) {
      threads_.emplace_back([this] {
        start_log_thread("log-prepare");
        work();
      });
    }
  }
  ~PrepareCrew() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  PrepareCrew(const PrepareCrew&) = delete;
  PrepareCrew& operator=(const PrepareCrew&) = delete;

  // Runs every step of `operations` on the calling thread and the helpers, and returns once all
  // have run; the messages of steps that threw are left in `failures`. It waits only for steps
  // a helper has taken: a helper still busy elsewhere (destroying a batch, preparing ahead) or
  // not yet scheduled when the steps run out holds nothing up. Such a helper may look at the
  // round late; the round then tells it that nothing is left without touching `operations`.
  void run(const std::vector<LogOperation*>& operations, std::vector<std::string>& failures) {
    auto round = std::make_shared<Round>(operations);
    {
      std::lock_guard lock(mutex_);
      current_ = round;
      ++round_;
    }
    wake_.notify_all();
    const std::size_t mine = take_steps(*round);
    std::unique_lock lock(mutex_);
    round->finished += mine;
    done_.wait(lock, [&] { return round->finished == round->steps; });
    current_.reset();
    failures.swap(round->failures);
  }

  // Asks the helpers to prepare what is queued while the writer thread commits.
  void prepare_ahead() {
    {
      std::lock_guard lock(mutex_);
      ahead_asked_ = true;
    }
    wake_.notify_all();
  }

  // Hands a handled batch to a helper to destroy: freeing its closures, texts and bodies
  // (allocated on the request threads, so each free also takes their arena's lock) is a large
  // share of the writer thread's work per request. False, with `batch` untouched, when the
  // helpers are behind with earlier ones: the caller then destroys it itself, so that what
  // waits here stays bounded.
  bool dispose(std::deque<Group>& batch) {
    std::size_t bytes = 0;
    for (const Group& group : batch) bytes += group.bytes;
    {
      std::lock_guard lock(mutex_);
      if (!disposing_.empty() && disposing_bytes_ + bytes > kDisposeBacklogBytes) return false;
      disposing_.push_back(Disposal{std::move(batch), bytes});
      disposing_bytes_ += bytes;
    }
    batch = std::deque<Group>();
    wake_.notify_one();
    return true;
  }

 private:
  void work() {
    std::uint64_t seen = 0;
    // Preparing ahead: once asked, the helper prepares what is queued, a take at a time,
    // until a look finds nothing (it waits for the next ask rather than polling the queue: on
    // a busy machine the wake-ups of polling cost more than they save).
    bool ahead = false;
    while (true) {
      bool round = false;
      std::shared_ptr<Round> steps;
      std::optional<std::deque<Group>> handled;
      {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return stopping_ || round_ != seen || ahead_asked_ || !disposing_.empty(); };
        if (!ahead) wake_.wait(lock, ready);
        if (stopping_) return;
        round = round_ != seen;
        seen = round_;
        if (round) steps = current_;  // none when the round is over already
        if (!round && !disposing_.empty()) {
          handled.emplace(std::move(disposing_.front().batch));
          disposing_bytes_ -= disposing_.front().bytes;
          disposing_.pop_front();
        } else if (!round && ahead_asked_) {
          ahead_asked_ = false;
          ahead = true;
        }
      }
      if (handled) {
        handled.reset();
        continue;
      }
      if (round) {
        // A round the writer thread waits for comes first.
        if (steps) finish(*steps, take_steps(*steps));
        continue;
      }
      if (!ahead) continue;
      ahead = ahead_();
    }
  }

  // One batch's prepare steps. A helper keeps the round it took even after the writer thread
  // has moved on, so its claims always count against their own round.
  struct Round {
    explicit Round(const std::vector<LogOperation*>& ops) : operations(ops), steps(ops.size()) {}
    // Valid while a step is unfinished: a claim below `steps` keeps the writer waiting.
    const std::vector<LogOperation*>& operations;
    const std::size_t steps;
    std::atomic<std::size_t> next{0};
    // Under the crew's mutex: the steps that have run, and the messages of those that threw.
    std::size_t finished = 0;
    std::vector<std::string> failures;
  };

  // Claims and runs the round's steps until none is left; returns how many it ran.
  std::size_t take_steps(Round& round) {
    std::size_t ran = 0;
    while (true) {
      const std::size_t i = round.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= round.steps) return ran;
      ++ran;
      if (auto failure = prepare_once(*round.operations[i])) {
        std::lock_guard lock(mutex_);
        round.failures.push_back(std::move(*failure));
      }
    }
  }

  // Counts a helper's steps as finished; the writer thread wakes when the last one is.
  void finish(Round& round, std::size_t ran) {
    if (ran == 0) return;
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      round.finished += ran;
      last = round.finished == round.steps;
    }
    if (last) done_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // helpers: a round began, or stop
  std::condition_variable done_;  // the writer: the round's last step finished
  std::vector<std::thread> threads_;
  // The round in progress (none between rounds); set under the mutex before the helpers are
  // woken, with round_ counting the rounds begun.
  std::shared_ptr<Round> current_;
  std::uint64_t round_ = 0;
  bool ahead_asked_ = false;
  bool stopping_ = false;
  std::function<bool()> ahead_;
  // Handled batches waiting for a helper to destroy them; what is left at the end goes with
  // the crew.
  struct Disposal {
    std::deque<Group> batch;
    std::size_t bytes = 0;
  };
  std::deque<Disposal> disposing_;
  std::size_t disposing_bytes_ = 0;
};

// Runs the bulk of the write-ahead log's checkpoints on a thread and a connection of its own
// while the writer thread goes on committing: copying a checkpoint's pages into the database
// and syncing it would otherwise hold every queued request up. A passive checkpoint from
// another connection never blocks the writer's commits, but it cannot copy what the writer
// appends meanwhile, and the log starts over from its beginning (and its file is cut back)
// only after a checkpoint that copied all of it. So once one is done here, the writer thread
// runs another between its batches: it copies only what came meanwhile, and the log restarts
// at the next commit as it did when the writer ran them all.
class LogWriter::Checkpointer {
 public:
  explicit Checkpointer(std::filesystem::path db_path) : db_path_(std::move(db_path)) {
    thread_ = std::thread([this] {
      start_log_thread("log-checkpoint");
      work();
    });
  }
  ~Checkpointer() { stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Ends the thread once a checkpoint asked for has run; true when this thread ran one that
  // the writer thread has not finished yet.
  bool stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return done_;
  }

  // True once per checkpoint this thread has run: the writer thread then finishes it.
  bool take_done() {
    std::lock_guard lock(mutex_);
    return std::exchange(done_, false);
  }

  // Asks for one checkpoint. False when this thread cannot take it (the last one is still
  // running, or its connection could not be opened): the caller then runs it itself, so no
  // checkpoint that is due is left out.
  bool request() {
    {
      std::lock_guard lock(mutex_);
      if (asked_ || running_ || unusable_) return false;
      asked_ = true;
    }
    wake_.notify_one();
    return true;
  }

 private:
  void work() {
    while (true) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || asked_; });
        // One asked for runs even when stopping (the writer's idle release ends this thread):
        // none is left out.
        if (!asked_) return;
        asked_ = false;
        running_ = true;
      }
      if (!connection_) {
        if (auto opened = storage::open_connection(db_path_)) connection_.emplace(std::move(*opened));
      }
      // Without a connection the writer thread checkpoints from now on.
      if (connection_) connection_->checkpoint_passive();
      std::lock_guard lock(mutex_);
      running_ = false;
      unusable_ = !connection_;
      done_ = true;
    }
  }

  std::filesystem::path db_path_;
  std::optional<storage::Connection> connection_;  // this thread's own
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool running_ = false;
  bool unusable_ = false;
  bool done_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

const RequestLogUpdate* LogWriteScope::folded_completion(LogTicket ticket) const {
  const RequestLogUpdate* const* folded = folds_.inserted.find(ticket);
  return folded != nullptr ? *folded : nullptr;
}

namespace {

std::uint64_t payload_key(const CompressedPayload* bodies) { return reinterpret_cast<std::uintptr_t>(bodies); }

}  // namespace

const CompressedPayload* LogWriteScope::payload_to_write(const CompressedPayload* own) const {
  const std::size_t* folded = folds_.folded_payloads.find(payload_key(own));
  if (folded == nullptr) return own;
  return *folded == 0 ? nullptr : &folds_.merged[*folded - 1];
}

void LogWriteScope::fold_writes(const std::vector<LogOperation*>& operations) {
  Folds& folds = folds_;
  folds.clear();
  for (const LogOperation* op : operations) {
    if (op->writes_payload != 0) {
      const CompressedPayload* bodies = op->payload ? op->payload() : nullptr;
      if (bodies == nullptr) {
        // Written (or failing) on its own; later writes must not move before it.
        folds.payload_runs.erase(op->writes_payload);
        continue;
      }
      auto [run, first] = folds.payload_runs.try_emplace(op->writes_payload, Folds::PayloadRun{bodies, 0});
      if (first) continue;
      if (run->merged == 0) {
        folds.merged.push_back(*run->first);
        run->merged = folds.merged.size();
        folds.folded_payloads.assign(payload_key(run->first), run->merged);
      }
      CompressedPayload& merged = folds.merged[run->merged - 1];
      for (std::size_t i = 0; i < bodies->bodies.size(); ++i) {
        if (bodies->bodies[i]) merged.bodies[i] = bodies->bodies[i];
      }
      folds.folded_payloads.assign(payload_key(bodies), 0);
    } else if (op->inserts_row != 0) {
      folds.inserted.try_emplace(op->inserts_row, nullptr);
    } else if (op->completes_row != 0 && op->completion) {
      // The first completion after the insert; a later one updates the row as usual.
      const RequestLogUpdate** folded = folds.inserted.find(op->completes_row);
      if (folded != nullptr && *folded == nullptr) *folded = op->completion.get();
    }
  }
}

LogWriter::LogWriter(std::filesystem::path db_path, Opener open, std::size_t queue_limit,
                     std::chrono::milliseconds warning_interval)
    : db_path_(std::move(db_path)),
      open_(std::move(open)),
      queue_limit_(queue_limit),
      failure_warnings_(warning_interval),
      drop_warnings_(warning_interval) {
  if (!open_) {
    open_ = [path = db_path_]() { return storage::open_connection(path); };
  }
  thread_ = std::thread([this] { start_log_thread("log-writer"); run(); });
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    // The last holder may be a callback running on the writer thread itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

LogTicket LogWriter::new_ticket() noexcept { return next_ticket_.fetch_add(1, std::memory_order_relaxed); }

SubmitOutcome LogWriter::submit(std::vector<LogOperation>&& operations, Wake wake) {
  return enqueue(operations, true, wake);
}

SubmitOutcome LogWriter::submit_unbounded(std::vector<LogOperation>&& operations, Wake wake) {
  return enqueue(operations, false, wake);
}

void LogWriter::wake() { wake_.notify_one(); }

SubmitOutcome LogWriter::enqueue(std::vector<LogOperation>& operations, bool bounded, Wake wake) {
  if (operations.empty()) return SubmitOutcome::Queued;
  Group group;
  for (const auto& op : operations) group.bytes += op.bytes;
  group.home = this_thread_home;
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    // A group larger than the whole bound still goes in when the queue is empty.
    const bool over = queued_bytes_ > 0 && queued_bytes_ + group.bytes > queue_limit_;
    if (over && failing_) {
      stats_.dropped_operations += operations.size();
      operations.clear();
      dropped = true;
    } else if (over && bounded) {
      return SubmitOutcome::Full;
    } else {
      group.operations = std::move(operations);
      operations.clear();
      group.sequence = next_sequence_++;
      queued_bytes_ += group.bytes;
      queue_.push_back(std::move(group));
    }
  }
  if (dropped) {
    // The drop is counted above; the warning says how many so far, at most once per window.
    std::uint64_t dropped_total = 0;
    {
      std::lock_guard lock(mutex_);
      dropped_total = stats_.dropped_operations;
    }
    if (drop_warnings_.allow("queue full")) {
      util::log(util::kServerTarget)
          .warn("request log queue is full while storage is failing: {} operations dropped so far", dropped_total);
    }
    return SubmitOutcome::Dropped;
  }
  if (wake == Wake::now) wake_.notify_one();
  return SubmitOutcome::Queued;
}

void LogWriter::set_queue_limit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  queue_limit_ = bytes;
}

bool LogWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = next_sequence_ - 1;
  // A group queued with Wake::later may still wait for its wake.
  wake_.notify_one();
  return handled_.wait_for(lock, limit, [&] { return handled_sequence_ >= target; });
}

LogWriter::Stats LogWriter::stats() const {
  std::lock_guard lock(mutex_);
  Stats out = stats_;
  out.queued_bytes = queued_bytes_;
  out.failing = failing_;
  return out;
}

bool LogWriter::ensure_connection() {
  if (connection_ && *connection_) return true;
  util::Result<storage::Connection> opened = util::Error("no connection");
  try {
    opened = open_();
  } catch (const std::exception& e) {
    opened = util::Error(e.what());
  }
  if (!opened) {
    note_failure("open", opened.error().full_text());
    return false;
  }
  connection_.emplace(std::move(*opened));
  return true;
}

util::Result<void, BatchFailure> apply_batch(LogWriteScope& scope, const std::vector<LogOperation*>& operations) {
  scope.fold_writes(operations);
  for (LogOperation* op : operations) {
    util::Result<void> applied = util::ok();
    try {
      applied = op->apply(scope);
    } catch (const std::exception& e) {
      applied = util::Error(e.what());
    }
    if (!applied) return BatchFailure{op->kind, std::move(applied).error()};
  }
  std::string_view totals_kind;
  if (auto written = scope.totals().write(scope.connection(), totals_kind); !written) {
    return BatchFailure{totals_kind, std::move(written).error()};
  }
  return {};
}

LogWriter::Attempt LogWriter::attempt(std::vector<LogOperation*>& operations, std::string& failure) {
  if (!ensure_connection()) {
    failure = "the database could not be opened";
    return Attempt::Failed;
  }
  storage::Connection& connection = *connection_;
  auto& pending = pending_rows_;
  pending.clear();
  totals_.clear();
  // Read before a rollback, which sets the connection's code anew.
  auto failed = [&connection] {
    const int code = sqlite3_extended_errcode(connection.handle());
    if (is_busy(code)) return Attempt::Busy;
    return is_storage_fault(code) ? Attempt::Failed : Attempt::Refused;
  };
  auto transaction = storage::Transaction::begin(connection, storage::Transaction::Mode::Immediate);
  if (!transaction) {
    failure = transaction.error().full_text();
    const Attempt outcome = failed();
    // Not even begun: the storage's fault, whatever the code says.
    return outcome == Attempt::Busy ? Attempt::Busy : Attempt::Failed;
  }
  LogWriteScope scope(connection, rows_, pending, totals_, folds_);
  if (auto applied = apply_batch(scope, operations); !applied) {
    failure = fmt::format("{}: {}", applied.error().kind, applied.error().error.full_text());
    const Attempt outcome = failed();
    transaction->rollback();
    totals_.clear();
    return outcome;
  }
  if (auto committed = transaction->commit(); !committed) {
    failure = fmt::format("commit: {}", committed.error().full_text());
    // A COMMIT that fails on a busy lock still failed: nothing of it is kept.
    const Attempt outcome = failed();
    transaction->rollback();
    return outcome == Attempt::Refused ? Attempt::Refused : Attempt::Failed;
  }
  // Only now are the rows real.
  pending.for_each([this](LogTicket ticket, std::int64_t row) { rows_.assign(ticket, row); });
  {
    std::lock_guard lock(mutex_);
    ++stats_.committed_batches;
  }
  return Attempt::Committed;
}

bool LogWriter::handle(std::deque<Group>& batch) {
  std::vector<LogOperation*>& operations = batch_operations_;
  operations.clear();
  preparing_.clear();
  for (auto& group : batch) {
    for (auto& op : group.operations) {
      operations.push_back(&op);
      if (op.prepare) preparing_.push_back(&op);
    }
  }
  prepare(preparing_, batch.size());
  auto release = [&](LogOperation& op) {
    if (op.releases != 0) rows_.erase(op.releases);
  };
  // At most one checkpoint per batch, after its commits (never inside one), and only once the
  // write-ahead log has grown past the checkpoint point since the last try. While the helpers
  // run (the writer is busy) its bulk runs on the checkpoint thread, and the writer finishes it
  // after a later batch; else it runs here.
  struct CheckpointAfter {
    LogWriter& writer;
    ~CheckpointAfter() {
      std::optional<storage::Connection>& connection = writer.connection_;
      if (!connection || !*connection || connection->in_transaction()) return;
      if (writer.checkpointer_ && writer.checkpointer_->take_done()) {
        connection->checkpoint_passive();
        return;
      }
      if (!connection->take_due_checkpoint(storage::kCheckpointPages)) return;
      if (writer.checkpointer_ && writer.checkpointer_->request()) return;
      connection->checkpoint_passive();
    }
  } checkpoint_after{*this};
  std::string failure;
  for (int round = 0; round < 2; ++round) {
    const Attempt outcome = attempt(operations, failure);
    if (outcome == Attempt::Committed) {
      for (LogOperation* op : operations) release(*op);
      note_written(operations);
      recover_if_written();
      return true;
    }
    if (outcome == Attempt::Busy) {
      note_failure("locked", failure);
      note_unwritten("locked");
      return false;
    }
    note_failure(round == 0 ? "batch" : "batch retry", failure);
    // A whole batch that the storage refused is over only once a whole batch gets through:
    // its operations fitting one at a time is no recovery.
    if (outcome == Attempt::Failed) note_unwritten("batch");
  }
  // One at a time: whatever fails now fails alone.
  bool any_committed = false;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    std::vector<LogOperation*> one{operations[i]};
    const Attempt outcome = attempt(one, failure);
    if (outcome == Attempt::Busy) {
      note_failure("locked", failure);
      note_unwritten("locked");
      // What is left waits for the next round, as one group.
      Group rest;
      for (std::size_t j = i; j < operations.size(); ++j) {
        rest.bytes += operations[j]->bytes;
        rest.operations.push_back(std::move(*operations[j]));
      }
      rest.sequence = batch.back().sequence;
      batch.clear();
      batch.push_back(std::move(rest));
      return false;
    }
    if (outcome == Attempt::Committed) {
      any_committed = true;
      note_written({operations[i]->kind});
    } else {
      {
        std::lock_guard lock(mutex_);
        ++stats_.failed_operations;
      }
      ++failures_since_;
      note_failure(operations[i]->kind, failure);
      if (outcome == Attempt::Failed) note_unwritten(operations[i]->kind);
    }
    release(*operations[i]);
  }
  // An operation refused on its own lost only itself: with the rest committed, the event then
  // tells of it. A kind the storage failed keeps the spell going.
  if (any_committed) recover_if_written();
  return true;
}

void LogWriter::prepare(std::vector<LogOperation*>& operations, std::size_t groups) {
  // Each step runs once, even when the batch has to wait for a locked database.
  if (operations.size() < kSharedPrepareSteps) {
    for (LogOperation* op : operations) {
      if (auto failure = prepare_once(*op)) note_failure("prepare", *failure);
    }
  } else {
    if (!crew_) {
      crew_ = std::make_unique<PrepareCrew>(kPrepareHelpers, [this] { return prepare_ahead(); });
      checkpointer_ = std::make_unique<Checkpointer>(db_path_);
    }
    std::vector<std::string> failures;
    crew_->run(operations, failures);
    for (const std::string& failure : failures) note_failure("prepare", failure);
  }
  // While batches stay large (the writer is behind), what is queued meanwhile is prepared
  // while this batch commits; a writer that keeps up wakes no helper.
  if (crew_ && groups >= kSharedPrepareSteps) crew_->prepare_ahead();
}

bool LogWriter::prepare_ahead() {
  std::vector<LogOperation*> steps;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || ahead_held_) return false;
    auto next = std::upper_bound(queue_.begin(), queue_.end(), ahead_after_,
                                 [](std::uint64_t after, const Group& group) { return after < group.sequence; });
    if (next == queue_.end()) return false;
    for (std::size_t taken = 0; next != queue_.end() && taken < kAheadGroups; ++next, ++taken) {
      ahead_after_ = next->sequence;
      for (auto& op : next->operations) {
        if (op.prepare) steps.push_back(&op);
      }
    }
    // Until this take is done, the writer thread does not handle these groups (run waits).
    ++ahead_running_;
  }
  std::vector<std::string> failures;
  for (LogOperation* op : steps) {
    if (auto failure = prepare_once(*op)) failures.push_back(std::move(*failure));
  }
  {
    std::lock_guard lock(mutex_);
    --ahead_running_;
    for (auto& failure : failures) ahead_failures_.push_back(std::move(failure));
  }
  ahead_done_.notify_all();
  return true;
}

void LogWriter::note_failure(std::string_view kind, const std::string& message) {
  const auto now = std::chrono::steady_clock::now();
  if (!failing_since_) {
    failing_since_ = now;
    first_failure_ = fmt::format("{}: {}", kind, message);
  }
  {
    std::lock_guard lock(mutex_);
    failing_ = true;
  }
  if (!failure_warnings_.allow(kind, now)) return;
  util::log(util::kServerTarget).warn("request log write failed ({}) on {}: {}", kind, db_path_.string(), message);
}

void LogWriter::note_unwritten(std::string_view kind) {
  if (std::find(unwritten_kinds_.begin(), unwritten_kinds_.end(), kind) == unwritten_kinds_.end()) {
    unwritten_kinds_.push_back(kind);
  }
}

void LogWriter::note_written(std::initializer_list<std::string_view> kinds) {
  if (unwritten_kinds_.empty()) return;
  // Any commit took the write lock on an open connection.
  std::erase_if(unwritten_kinds_, [&](std::string_view kind) {
    return kind == "locked" || kind == "open" || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  });
}

void LogWriter::note_written(const std::vector<LogOperation*>& operations) {
  if (unwritten_kinds_.empty()) return;
  note_written({"batch"});
  for (const LogOperation* op : operations) {
    if (unwritten_kinds_.empty()) return;
    note_written({op->kind});
  }
}

void LogWriter::recover_if_written() {
  if (!failing_since_ || !unwritten_kinds_.empty()) return;
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            *failing_since_);
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    dropped = stats_.dropped_operations - dropped_seen_;
  }
  const events::RecordEventInput event =
      events::storage_writes_recovered({lasted.count(), failures_since_, dropped, first_failure_});
  if (auto recorded = events::record_event_on(*connection_, event); !recorded) {
    note_failure("recovery event", recorded.error().full_text());
    // Not over until it is on record while the storage still fails: the next write that gets
    // through tries again. An event the database refuses for itself would never be recorded.
    if (is_busy(sqlite3_extended_errcode(connection_->handle())) ||
        is_storage_fault(sqlite3_extended_errcode(connection_->handle()))) {
      return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    failing_ = false;
    dropped_seen_ += dropped;
  }
  failing_since_.reset();
  failures_since_ = 0;
  first_failure_.clear();
  util::log(util::kServerTarget).info("request log writes work again on {}", db_path_.string());
}

void LogWriter::run() {
  std::deque<Group> batch;
  std::vector<std::string> ahead_failures;
  int busy_while_stopping = 0;
  while (true) {
    std::optional<std::function<void()>> release;
    {
      std::unique_lock lock(mutex_);
      if (batch.empty()) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || release_on_thread_.has_value(); });
        if (queue_.empty()) {
          if (stopping_) return;  // stopping with nothing left
          // Idle: the release asked for runs now, while nothing waits on the writer.
          release = std::exchange(release_on_thread_, std::nullopt);
        }
      }
      // Everything queued so far joins the batch: one commit for all of it.
      while (!queue_.empty()) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Groups a helper is preparing ahead are handled once it is done with them; meanwhile
      // the helpers take nothing new.
      if (ahead_running_ > 0) {
        ahead_held_ = true;
        ahead_done_.wait(lock, [&] { return ahead_running_ == 0; });
        ahead_held_ = false;
      }
      ahead_failures.swap(ahead_failures_);
    }
    for (const std::string& failure : ahead_failures) note_failure("prepare", failure);
    ahead_failures.clear();
    if (release) {
      release_idle_memory(*release);
      continue;
    }
    const bool done = handle(batch);
    bool give_up = false;
    if (!done) {
      std::lock_guard lock(mutex_);
      give_up = stopping_ && ++busy_while_stopping > kBusyAttemptsWhileStopping;
    }
    if (!done && !give_up) continue;
    if (give_up) {
      std::size_t lost = 0;
      for (const auto& group : batch) lost += group.operations.size();
      util::log(util::kServerTarget).warn("request log writer stopped with the database locked: {} operations lost", lost);
    }
    {
      std::lock_guard lock(mutex_);
      for (const auto& group : batch) {
        queued_bytes_ -= group.bytes;
        handled_sequence_ = std::max(handled_sequence_, group.sequence);
      }
    }
    // A large batch (the writer is behind) goes back to the threads that submitted it, or,
    // for groups that have no home, to a helper to destroy; a small one is destroyed here,
    // which costs less than waking anybody for it.
    if (batch.size() >= kSharedPrepareSteps) send_home(batch);
    if (batch.size() < kSharedPrepareSteps || !crew_ || !crew_->dispose(batch)) batch.clear();
    handled_.notify_all();
  }
}

void LogWriter::send_home(std::deque<Group>& batch) {
  for (Group& group : batch) {
    if (!group.home) continue;
    auto it = std::find_if(homeward_.begin(), homeward_.end(),
                           [&](const auto& entry) { return entry.first == group.home.get(); });
    if (it == homeward_.end()) it = homeward_.insert(homeward_.end(), {group.home.get(), {}});
    it->second.push_back(std::move(group.operations));
    group.bytes = 0;  // what the group held is the home's now, not a helper's to destroy
  }
  // Each group still holds its home, so every listed one is alive here.
  for (auto& [home, operations] : homeward_) home->give(operations);
  homeward_.clear();
}

void LogWriter::release_memory(std::function<void()> on_writer_thread) {
  {
    std::lock_guard lock(mutex_);
    release_on_thread_ = std::move(on_writer_thread);
  }
  wake_.notify_all();
}

void LogWriter::release_idle_memory(const std::function<void()>& on_writer_thread) {
  // The page cache fills up to its limit during a burst and stays full; pages not in use are
  // freed here and read again by the next batch that needs them.
  if (connection_) sqlite3_db_release_memory(connection_->handle());
  // The tables keep the size a burst made them grow to: the rows of requests still in flight
  // move into one that fits them. The batch's list of operations is dropped.
  rows_.shrink_to_fit();
  // The rows of the last transaction and what its passes folded mean nothing once it ended
  // (every attempt starts them afresh): they go whatever they hold.
  pending_rows_.release();
  folds_.release();
  std::vector<LogOperation*>().swap(batch_operations_);
  std::vector<LogOperation*>().swap(preparing_);
  decltype(homeward_)().swap(homeward_);
  // The helpers end: what their threads' allocator caches hold goes back with them.
  crew_.reset();
  if (checkpointer_ && checkpointer_->stop() && connection_ && *connection_) connection_->checkpoint_passive();
  checkpointer_.reset();
  if (on_writer_thread) on_writer_thread();
}

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<LogWriter>> writers;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: writers may end late
  return *instance;
}

}  // namespace

std::shared_ptr<LogWriter> log_writer_for(const std::filesystem::path& db_path) {
  Registry& shared = registry();
  std::lock_guard lock(shared.mutex);
  auto& slot = shared.writers[db_path.string()];
  if (auto live = slot.lock()) return live;
  auto writer = std::make_shared<LogWriter>(db_path);
  slot = writer;
  return writer;
}

bool flush_log_writes(const std::filesystem::path& db_path, std::chrono::milliseconds limit) {
  std::shared_ptr<LogWriter> writer;
  {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    auto it = shared.writers.find(db_path.string());
    if (it == shared.writers.end()) return true;
    writer = it->second.lock();
    if (!writer) {
      shared.writers.erase(it);
      return true;
    }
  }
  return writer->flush(limit);
}

void release_log_writer_memory(const std::function<void()>& on_writer_thread) {
  std::vector<std::shared_ptr<LogWriter>> live;
  {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    for (auto& [path, slot] : shared.writers) {
      if (auto writer = slot.lock()) live.push_back(std::move(writer));
    }
  }
  for (auto& writer : live) writer->release_memory(on_writer_thread);
}

}  // namespace observability
