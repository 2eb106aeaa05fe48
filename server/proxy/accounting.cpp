// Accounting of finished model requests, as row operations for the log writer.
#include "server/proxy/accounting.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <utility>

#include "core/observability/log_operations.h"
#include "core/observability/payload.h"
#include "core/profiler/profiler_store.h"
#include "core/stream/materialize.h"
#include "core/util/logging.h"
#include "core/util/text.h"
#include "core/util/time.h"
#include "http/runtime.h"
#include "server/memory_trim.h"

namespace road {

namespace {

namespace asio = boost::asio;
using observability::LogOperation;

constexpr std::string_view kClientGone = "stream terminated before completion";
// How long the road waits before offering its writes again to a full log queue.
constexpr std::chrono::milliseconds kFullQueuePause{1};

// A stream text as the one reply it adds up to, or the text itself when it adds up to none
// (or was cut, so that what is stored still says so).
// A relay's `collapse` of the text has its events already read.
std::optional<std::string> materialized(ApiProtocol protocol, std::optional<std::string> text,
                                        stream::StreamCollapse* collapse) {
  if (!text) return std::nullopt;
  if (observability::is_cut_payload(*text)) return text;
  auto body = collapse ? collapse->reply_for(*text) : stream::materialize_stream_response(protocol, *text);
  if (body) return body;
  return text;
}

// A body as stored: a text over the stored bound keeps its first part and says it was cut. A
// text cut already is left as it is: its note takes it past the bound, and cut again it would
// keep the start of its own note where a character at the bound was left out.
void bound_stored(std::optional<std::string>& text) {
  if (text && text->size() > observability::kMaxStoredPayloadBytes && !observability::is_cut_payload(*text)) {
    text = observability::stored_payload_text(*text);
  }
}

// A whole reply's text taken from the provider's bytes as they came: made valid UTF-8 (copied
// only when it is not) and cut to the stored bound.
void settle_raw(std::optional<std::string>& text) {
  if (!text) return;
  if (!util::is_valid_utf8(*text)) text = util::utf8_lossy(*text);
  if (text->size() > observability::kMaxStoredPayloadBytes) text = observability::stored_payload_text(*text);
}

std::optional<profiler::Bytes> compressed(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  auto bytes = observability::compress_payload(*text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Bodies whose texts add up to more than this are shaped one at a time. Shaping a long stream
// text into its reply holds the text, the reply's content and the reply's JSON text at once,
// some three times the text; the writer's helpers prepare a batch side by side, and the long
// streams of many slow clients tend to end together, so each helper would hold that at once.
constexpr std::size_t kShapedAloneBytes = 4 * 1024 * 1024;

std::mutex& shaping_alone() {
  static std::mutex mutex;
  return mutex;
}

// One side's body as the relay kept it: a whole reply's text, or a stream's capture.
struct KeptBody {
  std::optional<std::string> text;
  std::optional<observability::PayloadCapture> capture;

  [[nodiscard]] bool present() const { return text || capture; }
  // The memory it holds: a capture's compressed blocks count at their size.
  [[nodiscard]] std::size_t held() const { return text ? text->size() : capture ? capture->held_bytes() : 0; }
  // The bytes of its text, however it holds them.
  [[nodiscard]] std::size_t text_size() const { return text ? text->size() : capture ? capture->size() : 0; }
  // A capture cut at the stored bound is stored as it stands, never materialised; its text is
  // compressed a block at a time and never made whole.
  [[nodiscard]] bool cut_capture() const { return capture && capture->cut(); }
  // The text; with `keep`, made from a copy, leaving this as it is.
  std::optional<std::string> take_text(bool keep) {
    if (capture) return keep ? observability::PayloadCapture(*capture).take() : capture->take();
    if (keep) return text;
    return std::move(text);
  }
  std::optional<profiler::Bytes> take_compressed(bool keep) {
    auto bytes = keep ? observability::PayloadCapture(*capture).take_compressed() : capture->take_compressed();
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  void reset() {
    text.reset();
    capture.reset();
  }
};

// The reply's stored bodies: the texts as the relay kept them, turned on the writer thread
// into what the payload row and the profiler turn store.
struct StoredBodies {
  ApiProtocol client_protocol = ApiProtocol::Anthropic;
  bool materialize = false;
  bool store_response = false;
  bool profiler_turn = false;
  bool raw_texts = false;  // see ReplyOutcome::raw_texts
  std::optional<ApiProtocol> upstream_protocol;
  KeptBody upstream;
  KeptBody client;
  std::shared_ptr<const std::string> client_request;
  // The relay's collapse of the upstream text (when it is kept) or else of the client text.
  std::shared_ptr<stream::StreamCollapse> collapse;
  // With the upstream text kept: the relay's collapse of the client text, if any.
  std::shared_ptr<stream::StreamCollapse> client_collapse;
  // Made by prepare.
  std::optional<observability::CompressedPayload> payload;
  std::optional<profiler::Bytes> profiler_request;
  std::optional<profiler::Bytes> profiler_response;

  void prepare() {
    // Bodies holding a few KiB stay here, to be freed with the operation by the thread that
    // made them (see observability::LogHome), and the stored bodies are made from copies.
    // Larger ones go as soon as they are shaped, the upstream text and the relay's collapse of
    // it before the client text is shaped (or a capture made whole): a long reply's two texts,
    // their collapses and the replies made of them are never all held at once.
    const bool keep = upstream.held() + client.held() <= observability::kTextsKeptAfterPrepare;
    std::unique_lock<std::mutex> alone;
    if (upstream.text_size() + client.text_size() > kShapedAloneBytes) alone = std::unique_lock(shaping_alone());
    // The relay's collapse is of the upstream text when there is one.
    stream::StreamCollapse* of_client = upstream_protocol ? client_collapse.get() : collapse.get();
    std::optional<std::string> upstream_body;
    std::optional<profiler::Bytes> upstream_packed;
    if (store_response && upstream_protocol && upstream.present()) {
      if (upstream.cut_capture()) {
        upstream_packed = upstream.take_compressed(keep);
      } else {
        upstream_body = shaped(*upstream_protocol, upstream.take_text(keep), collapse.get());
      }
    }
    if (!keep) {
      upstream.reset();
      if (upstream_protocol) collapse.reset();
    }
    std::optional<std::string> client_body;
    std::optional<profiler::Bytes> client_packed;
    if (client.cut_capture()) {
      if (store_response || profiler_turn) client_packed = client.take_compressed(keep);
    } else {
      client_body = shaped(client_protocol, client.take_text(keep), of_client);
    }
    if (raw_texts) {
      settle_raw(upstream_body);
      settle_raw(client_body);
    }
    if (profiler_turn) {
      profiler_request = compressed(client_request.get());
      profiler_response = client_packed ? client_packed : compressed(client_body ? &*client_body : nullptr);
    }
    if (store_response) {
      bound_stored(upstream_body);
      bound_stored(client_body);
      // A reply relayed unchanged is stored once. (Two captures cut at the bound are of the
      // two dialects of a translated stream, never the same.)
      if (upstream_body && client_body && *upstream_body == *client_body) upstream_body.reset();
      if (auto made = observability::compress_request_payload(std::nullopt, std::nullopt, upstream_body, client_body)) {
        if (upstream_packed) made->bodies[2] = std::move(upstream_packed);
        if (client_packed) made->bodies[3] = std::move(client_packed);
        if (!made->empty()) payload = std::move(*made);
      }
    }
    if (!keep) {
      client.reset();
      client_request.reset();
      collapse.reset();
      client_collapse.reset();
    }
    // What the shaping freed goes back before the next long body is shaped: the heap keeps
    // freed memory while requests come, and the writer's threads shape nothing else that large.
    if (alone) memory::give_back_freed_heap();
  }

 private:
  // A stream text as the reply it adds up to when materialising, else the text.
  std::optional<std::string> shaped(ApiProtocol protocol, std::optional<std::string> text,
                                    stream::StreamCollapse* relay_collapse) const {
    return materialize ? materialized(protocol, std::move(text), relay_collapse) : text;
  }
};

// The shared body of both accountings; `materialize` turns stream texts into replies.
std::vector<LogOperation> accounting(const StreamingLogContext& context, ApiProtocol client_protocol,
                                     ReplyOutcome outcome, bool materialize) {
  const auto tpot = materialize ? time_per_output_token(outcome.result.latency_ms, outcome.result.ttft_ms,
                                                        outcome.result.usage.output_tokens)
                                : std::nullopt;
  const observability::RequestOutcome& result = outcome.result;
  const bool profiler_turn = context.profiler_active && context.session_id && context.profiler_session_id;
  const observability::LogTicket ticket = context.ticket;

  std::vector<LogOperation> ops;
  ops.reserve(6);
  ops.push_back(observability::completion_operation(ticket, observability::completion_update(result, tpot)));
  ops.push_back(observability::daily_metrics_operation(context.endpoint, result.latency_ms, result.usage,
                                                       util::now_ms(), ticket));
  ops.push_back(observability::key_usage_operation(context.api_key_id, result.usage, ticket));

  if (!context.store_response && !profiler_turn) {
    ops.push_back(observability::release_operation(ticket));
    return ops;
  }
  auto bodies = std::make_shared<StoredBodies>();
  bodies->client_protocol = client_protocol;
  bodies->materialize = materialize;
  bodies->store_response = context.store_response;
  bodies->profiler_turn = profiler_turn;
  bodies->raw_texts = outcome.raw_texts;
  bodies->upstream_protocol = outcome.upstream_protocol;
  bodies->upstream.text = std::move(outcome.upstream_text);
  bodies->upstream.capture = std::move(outcome.upstream_capture);
  bodies->client.text = std::move(outcome.client_text);
  bodies->client.capture = std::move(outcome.client_capture);
  bodies->collapse = std::move(outcome.collapse);
  bodies->client_collapse = std::move(outcome.client_collapse);
  if (profiler_turn) bodies->client_request = context.client_request;
  // The texts are shaped and compressed before the first of the request's writes.
  ops.front().bytes += bodies->upstream.held() + bodies->client.held();
  ops.front().prepare = [bodies] { bodies->prepare(); };

  if (profiler_turn) {
    profiler::ProfilerTurnInput input;
    input.profiler_session_id = *context.profiler_session_id;
    input.session_id = *context.session_id;
    input.timestamp = context.start_ms;
    input.model = context.model;
    input.client_kind = context.client_kind;
    input.client_model = context.client_model;
    input.stream = context.client_stream;
    input.latency_ms = result.latency_ms;
    input.ttft_ms = result.ttft_ms;
    input.tpot_ms = tpot;
    input.status_code = result.status;
    input.input_tokens = result.usage.input_tokens;
    input.output_tokens = result.usage.output_tokens;
    input.cache_read_tokens = result.usage.cache_read_tokens;
    input.cache_creation_tokens = result.usage.cache_creation_tokens;
    input.error = result.error;
    LogOperation turn;
    turn.kind = "profiler turn";
    turn.bytes = 512;
    turn.apply = [ticket, bodies, input = std::move(input)](observability::LogWriteScope& scope) mutable
        -> util::Result<void> {
      auto row = scope.row_id(ticket);
      if (!row) return util::ok();
      input.log_id = *row;
      // Copies: a batch that is tried again needs them again.
      input.client_request = bodies->profiler_request;
      input.client_response = bodies->profiler_response;
      auto appended = profiler::append_profiler_turn_on(scope.connection(), input);
      if (!appended) return std::move(appended).error();
      return util::ok();
    };
    ops.push_back(std::move(turn));
  }
  if (context.store_response) {
    LogOperation payload;
    payload.kind = "response payload";
    payload.bytes = 256;
    // Merged with the request's other payload writes of the same batch into one.
    payload.writes_payload = ticket;
    payload.payload = [bodies]() -> const observability::CompressedPayload* {
      return bodies->payload ? &*bodies->payload : nullptr;
    };
    payload.apply = [ticket, bodies](observability::LogWriteScope& scope) -> util::Result<void> {
      auto row = scope.row_id(ticket);
      if (!row || !bodies->payload) return util::ok();
      // Nothing when an earlier write of this batch writes these bodies with its own.
      const observability::CompressedPayload* written = scope.payload_to_write(&*bodies->payload);
      if (written == nullptr) return util::ok();
      return observability::write_request_payload_on(scope.connection(), *row, *written);
    };
    ops.push_back(std::move(payload));
  }
  ops.push_back(observability::release_operation(ticket));
  return ops;
}

// The writer this worker thread owes a wake before it sleeps (wake_writer_before_sleep).
thread_local std::shared_ptr<observability::LogWriter> owed_wake;

void pay_owed_wake() {
  if (auto writer = std::exchange(owed_wake, nullptr)) writer->wake();
}

// Wakes the log writer when destroyed, whether or not the handler holding it ran.
class WriterWake {
 public:
  explicit WriterWake(std::shared_ptr<observability::LogWriter> writer) : writer_(std::move(writer)) {}
  WriterWake(WriterWake&&) noexcept = default;
  WriterWake& operator=(WriterWake&&) noexcept = default;
  WriterWake(const WriterWake&) = delete;
  WriterWake& operator=(const WriterWake&) = delete;
  ~WriterWake() {
    if (!writer_) return;
    // The writer takes everything queued when it wakes: a wake this thread owes it is paid.
    if (owed_wake == writer_) owed_wake.reset();
    writer_->wake();
  }

 private:
  std::shared_ptr<observability::LogWriter> writer_;
};

}  // namespace

awaitable<void> queue_log_writes(std::shared_ptr<observability::LogWriter> writer, std::vector<LogOperation> operations) {
  if (!writer) co_return;
  auto executor = co_await asio::this_coro::executor;
  while (writer->submit(std::move(operations), observability::LogWriter::Wake::later) ==
         observability::SubmitOutcome::Full) {
    // The queue is at its bound while storage works: look again after a short wait. The wait
    // stays on this coroutine's own event loop; nothing on the writer's thread ever holds or
    // resumes it.
    asio::steady_timer pause(executor, kFullQueuePause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  wake_writer_after_this_turn(std::move(writer), executor);
}

void wake_writer_after_this_turn(std::shared_ptr<observability::LogWriter> writer,
                                 const asio::any_io_executor& executor) {
  asio::post(executor, [wake = WriterWake(std::move(writer))] {});
}

void wake_writer_before_sleep(const std::shared_ptr<observability::LogWriter>& writer) {
  // Taken by reference: a call on a worker that already owes this writer a wake (a capture
  // queued after its row) touches no reference count.
  if (!writer || owed_wake == writer) return;
  // Another writer (a second gateway in the same process) is owed its wake first.
  pay_owed_wake();
  if (!http::Runtime::before_sleep(&pay_owed_wake)) {
    writer->wake();
    return;
  }
  owed_wake = writer;
}

void keep_log_home() {
  observability::LogHome* home = observability::thread_log_home();
  if (home == nullptr) {
    if (http::Runtime::current().runtime == nullptr) return;
    observability::set_thread_log_home(std::make_shared<observability::LogHome>());
  } else if (home->has_garbage()) {
    http::Runtime::before_sleep(&observability::drain_thread_log_home);
  }
}

std::optional<double> time_per_output_token(std::int64_t latency_ms, std::optional<std::int64_t> ttft_ms,
                                            std::int64_t output_tokens) {
  if (output_tokens < 1 || !ttft_ms) return std::nullopt;
  const double generating = latency_ms > *ttft_ms ? static_cast<double>(latency_ms - *ttft_ms) : 0.0;
  // std::round rounds halves away from zero.
  return std::round(generating / static_cast<double>(output_tokens) * 100.0) / 100.0;
}

std::vector<LogOperation> stream_accounting(const StreamingLogContext& context, ApiProtocol client_protocol,
                                           ReplyOutcome outcome) {
  return accounting(context, client_protocol, std::move(outcome), true);
}

std::vector<LogOperation> whole_reply_accounting(const StreamingLogContext& context, ReplyOutcome outcome) {
  // The client dialect only matters when stream texts are materialised.
  return accounting(context, ApiProtocol::Anthropic, std::move(outcome), false);
}

StreamingResponseFinalizer::StreamingResponseFinalizer(std::optional<StreamingLogContext> context,
                                                       std::uint16_t status, ApiProtocol client_protocol,
                                                       std::optional<ApiProtocol> upstream_protocol)
    : context_(std::move(context)), client_protocol_(client_protocol) {
  result_.status = status;
  if (status >= 400) result_.error_source = "upstream";
  if (context_ && context_->store_response) {
    client_capture_.emplace();
    if (upstream_protocol) {
      upstream_capture_.emplace();
      upstream_protocol_ = upstream_protocol;
    }
    collapse_ = std::make_shared<stream::StreamCollapse>(upstream_protocol.value_or(client_protocol));
    // A translated stream's client frames are fed to a collapse as the relay writes them.
    if (upstream_protocol) client_collapse_ = std::make_shared<stream::StreamCollapse>(client_protocol);
  }
}

StreamingResponseFinalizer::StreamingResponseFinalizer(StreamingResponseFinalizer&& other) noexcept
    : context_(std::move(other.context_)),
      result_(std::move(other.result_)),
      upstream_capture_(std::move(other.upstream_capture_)),
      client_capture_(std::move(other.client_capture_)),
      collapse_(std::move(other.collapse_)),
      client_collapse_(std::move(other.client_collapse_)),
      finished_(other.finished_),
      client_protocol_(other.client_protocol_),
      upstream_protocol_(other.upstream_protocol_) {
  other.finished_ = true;  // the moved-from shell accounts nothing
  other.context_.reset();
}

StreamingResponseFinalizer::~StreamingResponseFinalizer() {
  if (finished_) return;
  try {
    auto outcome = take_outcome(499, std::string(kClientGone), std::string("client"));
    if (!context_ || !context_->writer) return;
    // A destructor cannot wait: the writes are queued even past the queue's bound.
    auto operations = stream_accounting(*context_, client_protocol_, std::move(outcome));
    (void)context_->writer->submit_unbounded(std::move(operations));
  } catch (const std::exception& e) {
    util::log(util::kServerTarget).error("failed to account a dropped stream: {}", e.what());
  }
}

namespace {

void capture_into(std::optional<observability::PayloadCapture>& capture, std::string_view text,
                  const std::shared_ptr<stream::StreamCollapse>& collapse) {
  if (!capture) return;
  capture->append(text);
  if (capture->cut() && collapse && collapse->usable() && !collapse->closed()) collapse->give_up();
}

}  // namespace

void StreamingResponseFinalizer::capture_client(std::string_view text) {
  // The relay's main collapse is of the provider's text when that is captured too.
  capture_into(client_capture_, text, upstream_capture_ ? client_collapse_ : collapse_);
}

void StreamingResponseFinalizer::capture_upstream(std::string_view text) {
  capture_into(upstream_capture_, text, collapse_);
}

std::int64_t StreamingResponseFinalizer::latency_ms() const {
  return context_ ? util::now_ms() - context_->start_ms : 0;
}

void StreamingResponseFinalizer::mark_first_output() {
  if (result_.ttft_ms || !context_) return;
  result_.ttft_ms = util::now_ms() - context_->start_ms;
}

ReplyOutcome StreamingResponseFinalizer::take_outcome(std::uint16_t status, std::optional<std::string> error,
                                                      std::optional<std::string> source) {
  finished_ = true;
  ReplyOutcome outcome;
  outcome.result = std::move(result_);
  outcome.result.status = status;
  outcome.result.latency_ms = latency_ms();
  outcome.result.error = std::move(error);
  outcome.result.error_source = std::move(source);
  outcome.upstream_protocol = upstream_protocol_;
  // The captures go as they stand: made whole here, a long stream's texts would be held in
  // full from now until the writer has stored them.
  outcome.upstream_capture = std::move(upstream_capture_);
  outcome.client_capture = std::move(client_capture_);
  if (collapse_) {
    // Handed to the writer thread: the relay feeds it no more.
    collapse_->close();
    outcome.collapse = std::move(collapse_);
  }
  if (client_collapse_) {
    client_collapse_->close();
    outcome.client_collapse = std::move(client_collapse_);
  }
  upstream_capture_.reset();
  client_capture_.reset();
  return outcome;
}

awaitable<void> StreamingResponseFinalizer::finish() {
  if (finished_) co_return;
  ReplyOutcome outcome = take_outcome(result_.status, std::nullopt, result_.error_source);
  auto writing = write_outcome(std::move(outcome));
  co_await std::move(writing);
}

awaitable<void> StreamingResponseFinalizer::fail(std::uint16_t status, std::string message, std::string source) {
  if (finished_) co_return;
  ReplyOutcome outcome = take_outcome(status, std::move(message), std::move(source));
  auto writing = write_outcome(std::move(outcome));
  co_await std::move(writing);
}

awaitable<void> StreamingResponseFinalizer::write_outcome(ReplyOutcome outcome) {
  if (!context_) co_return;
  std::optional<StreamingLogContext> context = std::move(context_);
  context_.reset();
  auto operations = stream_accounting(*context, client_protocol_, std::move(outcome));
  auto queuing = queue_log_writes(std::move(context->writer), std::move(operations));
  co_await std::move(queuing);
}

}  // namespace road
