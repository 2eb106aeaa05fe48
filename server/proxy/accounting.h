// What a finished model request leaves behind: the completion of its request-log row, the
// day's metrics, its gateway key's usage, a profiler turn while a capture is on, and the
// stored response bodies. Whole replies are accounted by the road once the reply is
// built; a streamed reply owns a `StreamingResponseFinalizer` that accounts it exactly once,
// whether the stream finishes, fails or is dropped because the client went away.
//
// The writes are row operations queued to the log writer (observability/log_writer.h): a
// reply waits for them only while the writer's queue is full and storage works. Stream texts
// are turned into the replies they add up to and compressed on the writer thread. None of
// them changes a reply.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/observability/log_writer.h"
#include "core/observability/payload.h"
#include "core/observability/request_outcome.h"
#include "core/protocol/api_protocol.h"
#include "core/stream/usage.h"

namespace stream {
class StreamCollapse;
}

namespace road {

using boost::asio::awaitable;

// Everything a reply needs to complete its request's accounting. It exists only when the
// request-log row was queued; one per request.
struct StreamingLogContext {
  std::shared_ptr<observability::LogWriter> writer;
  std::string endpoint;  // keys the daily metrics
  std::string model;     // the upstream model
  std::string client_kind;
  std::optional<std::string> session_id;
  std::optional<std::string> profiler_session_id;
  std::shared_ptr<const std::string> client_request;  // the client's body as stored text
  std::optional<std::string> client_model;
  observability::LogTicket ticket = 0;  // the request's row
  std::int64_t api_key_id = 0;
  std::int64_t start_ms = 0;  // UTC milliseconds
  bool store_response = true;
  bool profiler_active = false;
  bool client_stream = false;
};

// How one reply ended, as the accounting records it: the request's outcome and the texts
// kept for storing.
struct ReplyOutcome {
  observability::RequestOutcome result;
  std::optional<ApiProtocol> upstream_protocol;  // the provider's dialect when its text is kept
  std::optional<std::string> upstream_text;
  std::optional<std::string> client_text;
  // A streamed reply's texts as their captures hold them (compressed blocks and the newest
  // text), in place of the texts: only the log writer makes them whole, a body at a time, so a
  // burst of long streams ending together holds what the captures held, not their texts.
  std::optional<observability::PayloadCapture> upstream_capture;
  std::optional<observability::PayloadCapture> client_capture;
  // The texts are a whole reply's, taken from the provider's bytes as they came: the writer
  // makes them valid UTF-8 and cuts them to the stored bound.
  bool raw_texts = false;
  // The relay's collapse of the kept stream text: of the upstream text when the provider's
  // dialect is set, else of the client text.
  std::shared_ptr<stream::StreamCollapse> collapse;
  // With the provider's dialect set: the relay's collapse of the client text, when it kept one.
  std::shared_ptr<stream::StreamCollapse> client_collapse;
};

// Queues one group of row operations with the request's writer. Waits only while the queue is
// full and storage works; while storage fails a full queue drops them instead.
awaitable<void> queue_log_writes(std::shared_ptr<observability::LogWriter> writer,
                                 std::vector<observability::LogOperation> operations);

// Wakes `writer` for groups queued with LogWriter::Wake::later once the handler running on
// `executor` has finished, so that what that handler does next without waiting goes first.
// Waking a sleeping thread is a syscall and an interrupt, and nothing on the road waits for
// the write. A reply is written a few handler turns after its accounting is queued (the
// road's task and the connection's wait for it end in between), so that wake still comes
// before the reply's write. A wake that never runs (its loop stopped first) happens when it
// is destroyed; either way a wake this worker owes the same writer for a row is paid by it.
void wake_writer_after_this_turn(std::shared_ptr<observability::LogWriter> writer,
                                 const boost::asio::any_io_executor& executor);

// Wakes `writer` for groups queued with LogWriter::Wake::later once this worker has nothing
// ready and is about to sleep, or after a while on a worker that stays busy (see
// http::Runtime::before_sleep). A request's row goes in that way: a provider that answers
// within the worker's polling window has its reply relayed first, and the wake its
// accounting asks for then covers the row too (one wake-up and one commit for both), while a
// provider that takes longer finds the row committed while it works. Off a runtime worker it
// wakes the writer at once.
void wake_writer_before_sleep(const std::shared_ptr<observability::LogWriter>& writer);

// Gives this worker thread a home for the log writes it submits (observability::LogHome) on
// its first call, and has what the writer handed back to it freed before the worker next
// sleeps. A request calls it before it queues its first writes; off a runtime worker it does
// nothing.
void keep_log_home();

// Time per output token: round(max(latency - ttft, 0) / output tokens * 100) / 100, halves
// away from zero; none without output tokens or a first-token time.
std::optional<double> time_per_output_token(std::int64_t latency_ms, std::optional<std::int64_t> ttft_ms,
                                            std::int64_t output_tokens);

// The row operations of a streamed reply's accounting: completion, daily metrics, key usage,
// profiler turn, payloads, in this order. Stream texts are stored materialised (as the one
// reply they add up to) when they can be.
std::vector<observability::LogOperation> stream_accounting(const StreamingLogContext& context,
                                                           ApiProtocol client_protocol, ReplyOutcome outcome);

// The same for a reply sent whole: texts are stored as they are and no time per output token
// is computed.
std::vector<observability::LogOperation> whole_reply_accounting(const StreamingLogContext& context,
                                                                ReplyOutcome outcome);

// The accounting of one streamed reply, run exactly once: by finish, by fail, or, when the
// reply is dropped unfinished, by the destructor with status 499 "stream terminated before
// completion" from the client, with whatever usage, first-token time and captures the relay
// had recorded by then.
class StreamingResponseFinalizer {
 public:
  // `capture` keeps the client's side of the stream (and, with `upstream_protocol`, the
  // provider's side) for storing; it is only honoured when the context stores responses.
  StreamingResponseFinalizer(std::optional<StreamingLogContext> context, std::uint16_t status,
                             ApiProtocol client_protocol, std::optional<ApiProtocol> upstream_protocol);
  StreamingResponseFinalizer(StreamingResponseFinalizer&& other) noexcept;
  StreamingResponseFinalizer& operator=(StreamingResponseFinalizer&&) = delete;
  StreamingResponseFinalizer(const StreamingResponseFinalizer&) = delete;
  StreamingResponseFinalizer& operator=(const StreamingResponseFinalizer&) = delete;
  ~StreamingResponseFinalizer();

  // Accounts the reply as it ended; the writes are queued to the log writer.
  awaitable<void> finish();
  // Accounts the reply as failed with this status, message and error source.
  awaitable<void> fail(std::uint16_t status, std::string message, std::string source);

  // Sets the time to first token once, from the context's start; nothing without a context.
  void mark_first_output();
  void set_usage(const stream::UsageStats& usage) { result_.usage = usage; }

  // Keep `text` in the capture of the client's or the provider's side, when that side is
  // captured (each capture keeps at most the stored bound). A capture cut at the bound is
  // stored as it is, never collapsed: the collapse of its text then stops and lets its memory
  // go, so a long stream's collapses hold no more than the captures keep.
  void capture_client(std::string_view text);
  void capture_upstream(std::string_view text);
  // The collapse of the stream text captured for the stored copy (the provider's when it is
  // captured, else the client's), for the relay to feed; null when nothing is captured.
  const std::shared_ptr<stream::StreamCollapse>& collapse() const { return collapse_; }
  // When the provider's text is captured too: the collapse of the client's captured text, for
  // the relay to feed with the frames it writes; null otherwise.
  const std::shared_ptr<stream::StreamCollapse>& client_collapse() const { return client_collapse_; }

  bool finished() const { return finished_; }

 private:
  std::int64_t latency_ms() const;
  // Marks the accounting as run and hands everything it needs to one closure.
  ReplyOutcome take_outcome(std::uint16_t status, std::optional<std::string> error,
                            std::optional<std::string> source);
  // Queues the writes of `outcome`.
  awaitable<void> write_outcome(ReplyOutcome outcome);

  std::optional<StreamingLogContext> context_;
  // The stream's status, usage, first-token time and error source as the relay saw them.
  observability::RequestOutcome result_;
  std::optional<observability::PayloadCapture> upstream_capture_;
  std::optional<observability::PayloadCapture> client_capture_;
  std::shared_ptr<stream::StreamCollapse> collapse_;
  std::shared_ptr<stream::StreamCollapse> client_collapse_;
  bool finished_ = false;
  ApiProtocol client_protocol_;
  std::optional<ApiProtocol> upstream_protocol_;
};

}  // namespace road
