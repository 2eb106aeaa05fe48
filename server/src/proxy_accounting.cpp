// Accounting of finished model requests.
#include "proxy_accounting.h"

#include <boost/asio/post.hpp>

#include <cmath>
#include <exception>
#include <utility>

#include "api_keys/usage.h"
#include "http/runtime.h"
#include "observability/daily_metrics.h"
#include "observability/db.h"
#include "observability/payload.h"
#include "observability/request_log.h"
#include "profiler/profiler_store.h"
#include "stream/materialize.h"
#include "util/logging.h"
#include "util/time.h"

namespace proxy_routes {

namespace {

// The error text recorded, with status 499 and source "client", when a finalizer is destroyed
// before finish or fail was called.
constexpr std::string_view kClientGone = "stream terminated before completion";

std::optional<profiler::Bytes> compressed(const std::optional<std::string>* text) {
  // A null pointer and an empty optional both mean there is no body. A failed compression ends the
  // same way, so the profiler turn is still recorded, without that body.
  if (text == nullptr || !text->has_value()) return std::nullopt;
  auto bytes = profiler::compress_profiler_payload(**text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A stream text as the one reply it adds up to, or the text itself when it adds up to none
// (or was cut, so that what is stored still says so).
std::optional<std::string> materialized(ApiProtocol protocol, std::optional<std::string> text) {
  if (!text) return std::nullopt;
  // Has to come before the materialising below: a cut stream could otherwise be turned into a
  // reply that looks complete.
  if (observability::is_cut_payload(*text)) return text;
  if (auto body = stream::materialize_stream_response(protocol, *text)) return body;
  return text;
}

// A body as stored: a text over the stored bound keeps its first part and says it was cut.
void bound_stored(std::optional<std::string>& text) {
  // A text of exactly kMaxStoredPayloadBytes is kept whole; one byte more and it is cut. For
  // streams this runs after materialising, so the bound applies to the assembled reply and not to
  // the longer event text.
  if (text && text->size() > observability::kMaxStoredPayloadBytes) text = observability::stored_payload_text(*text);
}

// The shared body of both accountings; `materialize` turns stream texts into replies.
void account(const StreamingLogContext& context, ApiProtocol client_protocol, ReplyOutcome outcome,
             bool materialize) {
  // Whole replies get no time per token, even when a first-token time is present.
  const auto tpot = materialize ? time_per_output_token(outcome.latency_ms, outcome.ttft_ms,
                                                        outcome.usage.output_tokens)
                                : std::nullopt;
  // Filled once and used by whichever path writes it: the shared commit or the separate calls that
  // replace it.
  observability::RequestLogUpdate update;
  update.latency_ms = outcome.latency_ms;
  update.status_code = outcome.status;
  update.input_tokens = outcome.usage.input_tokens;
  update.output_tokens = outcome.usage.output_tokens;
  update.cached_tokens = outcome.usage.cached_tokens;
  update.cache_read_tokens = outcome.usage.cache_read_tokens;
  update.cache_creation_tokens = outcome.usage.cache_creation_tokens;
  update.ttft_ms = outcome.ttft_ms;
  update.tpot_ms = tpot;
  update.error = outcome.error;
  update.error_source = outcome.error_source;
  // Made even when the context stores no response, because the profiler turn below uses it too.
  std::optional<std::string> client_body;
  if (materialize) {
    client_body = materialized(client_protocol, std::move(outcome.client_text));
  } else {
    client_body = std::move(outcome.client_text);
  }
  // Both ids are dereferenced when the turn is filled in, so a turn needs them as well as the
  // active flag.
  const bool profiler_turn = context.profiler_active && context.session_id && context.profiler_session_id;

  // The stored bodies are made and compressed before the write turn is taken.
  std::optional<observability::CompressedPayload> payload;
  if (context.store_response) {
    std::optional<std::string> upstream_body;
    // The upstream protocol is needed with the text, since it decides how the upstream stream is
    // read; it can differ from the client's.
    if (outcome.upstream_protocol && outcome.upstream_text) {
      upstream_body = materialize ? materialized(*outcome.upstream_protocol, std::move(outcome.upstream_text))
                                  : std::move(outcome.upstream_text);
    }
    // Both bodies are bounded before they are compared, so the comparison is between the texts as
    // they would be stored.
    bound_stored(upstream_body);
    bound_stored(client_body);
    // A reply relayed unchanged is stored once.
    if (upstream_body && client_body && *upstream_body == *client_body) upstream_body.reset();
    // The first two arguments stay empty: this call supplies just the two reply bodies. If
    // compression fails, `payload` stays empty and the rest of the accounting goes on.
    if (auto compressed = observability::compress_request_payload(std::nullopt, std::nullopt, upstream_body,
                                                                  client_body)) {
      payload = std::move(*compressed);
    }
  }

  // Completion, metrics and key usage (and the payload, unless a profiler turn must come
  // before it) share one commit; each write's own error is dropped.
  const std::int64_t now = util::now_ms();
  // With a profiler turn the payload is held back from the commit and written at the end of this
  // function, after the turn.
  const bool payload_in_batch = payload && !profiler_turn;
  // The lambda captures by reference, which holds because write_in_one_commit runs it before
  // returning.
  const bool batched = write_in_one_commit(context.db_path, [&](storage::Connection& connection) {
    (void)observability::finalize_request_log_on(connection, context.log_id, update);
    (void)observability::increment_daily_metrics_on(connection, context.endpoint, outcome.latency_ms, outcome.usage,
                                                    now);
    (void)api_keys::record_api_key_usage_on(connection, context.api_key_id, outcome.usage);
    if (payload_in_batch) (void)observability::write_request_payload_on(connection, context.log_id, *payload);
  });
  // False means the lambda did not run at all, so repeating the three writes one by one cannot
  // count the request twice.
  if (!batched) {
    (void)observability::finalize_request_log(context.db_path, context.log_id, update);
    (void)observability::increment_daily_metrics(context.db_path, context.endpoint, outcome.latency_ms, outcome.usage);
    (void)api_keys::record_api_key_usage(context.db_path, context.api_key_id, outcome.usage);
  }

  if (profiler_turn) {
    ProfilerTurn turn;
    turn.db_path = context.db_path;
    turn.session_id = *context.session_id;
    turn.profiler_session_id = *context.profiler_session_id;
    turn.log_id = context.log_id;
    // The turn is dated by the start of the request, not by the moment it is accounted.
    turn.timestamp = context.start_ms;
    turn.model = context.model;
    turn.client_kind = context.client_kind;
    turn.client_model = context.client_model;
    turn.stream = context.client_stream;
    turn.latency_ms = outcome.latency_ms;
    turn.ttft_ms = outcome.ttft_ms;
    turn.tpot_ms = tpot;
    turn.status = outcome.status;
    turn.usage = outcome.usage;
    turn.error = outcome.error;
    // Both bodies are lent as pointers, not copied. They stay valid because record_profiler_turn
    // finishes with them before it returns.
    turn.client_request = &context.client_request;
    turn.client_response = &client_body;
    record_profiler_turn(turn);
  }

  // Reached with a payload in two cases: a profiler turn kept it out of the commit, or the commit
  // could not be started. With batched and payload_in_batch both true it is already written and is
  // skipped here.
  if (payload && !(batched && payload_in_batch)) {
    (void)write_in_one_commit(context.db_path, [&](storage::Connection& connection) {
      (void)observability::write_request_payload_on(connection, context.log_id, *payload);
    });
  }
}

}  // namespace

// Returns whether `writes` was run, not whether its changes were committed: false comes back when
// the database cannot be opened or the transaction cannot begin, both before the callback. Callers
// may therefore repeat the writes after a false. The callback has to use the connection it is
// given, or its writes fall outside the commit.
bool write_in_one_commit(const std::filesystem::path& db_path,
                         const std::function<void(storage::Connection&)>& writes) {
  auto db = observability::open_db(db_path);
  if (!db) return false;
  // Declared before the transaction, so it is destroyed after it: the write turn is held until the
  // transaction has ended, on the early return as well.
  auto turn = db->lock_writes();
  auto transaction = storage::Transaction::begin(**db, storage::Transaction::Mode::Immediate);
  if (!transaction) return false;
  writes(**db);
  (void)transaction->commit();
  return true;
}

// Milliseconds per output token after the first output, to two decimals. With a latency of 2500, a
// first output at 500 and 300 tokens, 2000 / 300 is 6.666..., times 100 rounds to 667, and the
// result is 6.67.
std::optional<double> time_per_output_token(std::int64_t latency_ms, std::optional<std::int64_t> ttft_ms,
                                            std::int64_t output_tokens) {
  // Without tokens the division below would be by zero, and without a first-output time there is
  // no span to measure; both give no value instead of 0.
  if (output_tokens < 1 || !ttft_ms) return std::nullopt;
  // A first-output time at or after the total latency counts as 0.0, so the result cannot be
  // negative.
  const double generating = latency_ms > *ttft_ms ? static_cast<double>(latency_ms - *ttft_ms) : 0.0;
  // std::round rounds halves away from zero.
  return std::round(generating / static_cast<double>(output_tokens) * 100.0) / 100.0;
}

// Does its database work on the calling thread. The finalizer therefore runs it on the blocking
// pool, from its destructor, or through run_blocking.
void finalize_stream_logging(std::optional<StreamingLogContext> context, ApiProtocol client_protocol,
                             ReplyOutcome outcome) {
  if (!context) return;  // no log row: nothing is written for the request
  account(*context, client_protocol, std::move(outcome), true);
}

// For replies that did not arrive as a stream: the texts are kept as they are and no time per
// token is computed. It blocks the calling thread like finalize_stream_logging.
void record_whole_reply(const StreamingLogContext& context, ReplyOutcome outcome) {
  // The client dialect only matters when stream texts are materialised.
  account(context, ApiProtocol::Anthropic, std::move(outcome), false);
}

// The body pointers in `turn` may be null and need to stay valid just for this call. A failed
// append is ignored, so profiling cannot make the accounting fail.
void record_profiler_turn(const ProfilerTurn& turn) {
  profiler::ProfilerTurnInput input;
  input.profiler_session_id = turn.profiler_session_id;
  input.log_id = turn.log_id;
  input.session_id = turn.session_id;
  input.timestamp = turn.timestamp;
  input.model = turn.model;
  input.client_kind = turn.client_kind;
  input.client_model = turn.client_model;
  input.stream = turn.stream;
  input.latency_ms = turn.latency_ms;
  input.ttft_ms = turn.ttft_ms;
  input.tpot_ms = turn.tpot_ms;
  input.status_code = turn.status;
  input.input_tokens = turn.usage.input_tokens;
  input.output_tokens = turn.usage.output_tokens;
  input.cache_read_tokens = turn.usage.cache_read_tokens;
  input.cache_creation_tokens = turn.usage.cache_creation_tokens;
  input.error = turn.error;
  input.client_request = compressed(turn.client_request);
  input.client_response = compressed(turn.client_response);
  (void)profiler::append_profiler_turn(turn.db_path, input);
}

StreamingResponseFinalizer::StreamingResponseFinalizer(std::optional<StreamingLogContext> context,
                                                       std::uint16_t status, ApiProtocol client_protocol,
                                                       std::optional<ApiProtocol> upstream_protocol)
    : context_(std::move(context)), status_(status), client_protocol_(client_protocol) {
  // Preset so that finish() records who caused an error status although it has no message: a 429
  // is logged with source "upstream" and no error text.
  if (status >= 400) error_source_ = "upstream";
  // Tests the member, as the parameter has been moved from. Without a context that stores
  // responses no capture is created, so no reply text is collected in memory; the upstream side
  // also needs its protocol.
  if (context_ && context_->store_response) {
    client_capture_.emplace();
    if (upstream_protocol) {
      upstream_capture_.emplace();
      upstream_protocol_ = upstream_protocol;
    }
  }
}

StreamingResponseFinalizer::StreamingResponseFinalizer(StreamingResponseFinalizer&& other) noexcept
    : context_(std::move(other.context_)),
      ttft_ms_(other.ttft_ms_),
      upstream_capture_(std::move(other.upstream_capture_)),
      client_capture_(std::move(other.client_capture_)),
      error_source_(std::move(other.error_source_)),
      status_(other.status_),
      usage_(other.usage_),
      finished_(other.finished_),
      client_protocol_(other.client_protocol_),
      upstream_protocol_(other.upstream_protocol_) {
  // Without this both objects would account the same request, once from each destructor.
  other.finished_ = true;  // the moved-from shell accounts nothing
  // A moved-from std::optional still counts as holding a value, so it is emptied explicitly.
  other.context_.reset();
}

// Covers a stream dropped midway: if neither finish nor fail has run, the request is accounted as
// ended by the client. Exceptions are caught here because one leaving a destructor ends the
// process.
StreamingResponseFinalizer::~StreamingResponseFinalizer() {
  if (finished_) return;
  try {
    // Must come before the context is moved into the posted job, because the latency is computed
    // from the context's start time.
    auto outcome = take_outcome(499, std::string(kClientGone), std::string("client"));
    if (!context_) return;
    // A destructor cannot wait: the writes are handed to the blocking pool, which the
    // runtime drains before it shuts down.
    boost::asio::post(http::blocking_pool(), [context = std::move(context_), protocol = client_protocol_,
                                              outcome = std::move(outcome)]() mutable {
      finalize_stream_logging(std::move(context), protocol, std::move(outcome));
    });
  } catch (const std::exception& e) {
    util::log(util::kServerTarget).error("failed to account a dropped stream: {}", e.what());
  }
}

std::int64_t StreamingResponseFinalizer::latency_ms() const {
  return context_ ? util::now_ms() - context_->start_ms : 0;
}

void StreamingResponseFinalizer::mark_first_output() {
  // The first call fixes the time and later ones change nothing, so it can be called for each
  // piece of output.
  if (ttft_ms_ || !context_) return;
  ttft_ms_ = util::now_ms() - context_->start_ms;
}

// The common step of finish, fail and the destructor: it marks the request as accounted and moves
// the captured texts out. It needs context_ still in place, or the latency would come out as 0.
ReplyOutcome StreamingResponseFinalizer::take_outcome(std::uint16_t status, std::optional<std::string> error,
                                                      std::optional<std::string> source) {
  // Set before the write is started, so a finalizer destroyed while the write is pending does not
  // account the request again.
  finished_ = true;
  ReplyOutcome outcome;
  outcome.status = status;
  outcome.latency_ms = latency_ms();
  outcome.usage = usage_;
  outcome.ttft_ms = ttft_ms_;
  outcome.upstream_protocol = upstream_protocol_;
  if (upstream_capture_) outcome.upstream_text = upstream_capture_->take();
  if (client_capture_) outcome.client_text = client_capture_->take();
  outcome.error = std::move(error);
  outcome.error_source = std::move(source);
  upstream_capture_.reset();
  client_capture_.reset();
  return outcome;
}

awaitable<void> StreamingResponseFinalizer::finish() {
  if (finished_) co_return;
  ReplyOutcome outcome = take_outcome(status_, std::nullopt, error_source_);
  auto writing = write_outcome(std::move(outcome));
  co_await std::move(writing);
}

// The given status replaces the one from construction, so a stream that began with 200 can still
// be logged as failed. After finish or an earlier fail the call does nothing.
awaitable<void> StreamingResponseFinalizer::fail(std::uint16_t status, std::string message, std::string source) {
  if (finished_) co_return;
  ReplyOutcome outcome = take_outcome(status, std::move(message), std::move(source));
  auto writing = write_outcome(std::move(outcome));
  co_await std::move(writing);
}

awaitable<void> StreamingResponseFinalizer::write_outcome(ReplyOutcome outcome) {
  if (!context_) co_return;
  // The job owns the context and the outcome and does not refer to this object, so it can complete
  // even if the finalizer is destroyed meanwhile.
  auto write = [context = std::move(context_), protocol = client_protocol_, outcome = std::move(outcome)]() mutable {
    finalize_stream_logging(std::move(context), protocol, std::move(outcome));
  };
  // Moving left the optional engaged, so it is emptied to keep later checks of context_ from using
  // a moved-from context.
  context_.reset();
  co_await http::run_blocking(std::move(write));
}

}  // namespace proxy_routes
