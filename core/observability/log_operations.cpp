// Row operations of the request log for the log writer.
#include "core/observability/log_operations.h"

#include <utility>

#include "core/observability/payload.h"

namespace observability {

namespace {

// Fixed cost of an operation in the queue (closures, bookkeeping), added to its texts.
constexpr std::size_t kOperationBytes = 256;

std::size_t text_bytes(const std::optional<std::string>& text) { return text ? text->size() : 0; }

// The compressed form of texts, made on the writer thread; shared by prepare and apply.
struct PendingPayload {
  // The client's request is either in texts[0] or in shared_client_request. When the shared
  // pointer is set, compressed_bodies ignores texts[0].
  PayloadTexts texts;
  std::shared_ptr<const std::string> shared_client_request;
  // Empty until prepare has run; then it holds either the compressed bodies or the compression
  // error, which apply returns.
  std::optional<util::Result<CompressedPayload>> compressed;
};

util::Result<CompressedPayload> compressed_bodies(const PendingPayload& pending) {
  if (!pending.shared_client_request) {
    return compress_request_payload(pending.texts[0], pending.texts[1], pending.texts[2], pending.texts[3]);
  }
  // The shared text is compressed through its pointer, so it is never copied into texts[0]. Slot 0
  // is passed as absent to the common function and filled in afterwards with this result.
  auto client_request = compress_payload(*pending.shared_client_request);
  if (!client_request) return std::move(client_request).error();
  auto bodies = compress_request_payload(std::nullopt, pending.texts[1], pending.texts[2], pending.texts[3]);
  if (bodies) bodies->bodies[0] = std::move(*client_request);
  return bodies;
}

// Builds the operation for both kinds of payload. Its three closures share one PendingPayload:
// prepare fills it, while payload and apply read it, so prepare has to run before the other two
// have anything to offer.
LogOperation payload_from(LogTicket ticket, std::shared_ptr<PendingPayload> pending, std::size_t bytes) {
  LogOperation op;
  op.kind = "request payload";
  op.bytes = bytes + kOperationBytes;
  op.prepare = [pending, bytes] {
    pending->compressed.emplace(compressed_bodies(*pending));
    // Compressed, the texts are needed no more: large ones go now, small ones with the
    // operation.
    if (bytes > kTextsKeptAfterPrepare) {
      // Assigning an empty array frees the strings. The reset gives up only this operation's share
      // of the client's request; its memory goes when the last other holder lets go.
      pending->texts = PayloadTexts{};
      pending->shared_client_request.reset();
    }
  };
  op.writes_payload = ticket;
  // Null both before prepare and after a failed compression. Otherwise the pointer leads into the
  // shared state, so it is valid only while the operation's closures keep that state alive.
  op.payload = [pending]() -> const CompressedPayload* {
    return pending->compressed && *pending->compressed ? &**pending->compressed : nullptr;
  };
  op.apply = [ticket, pending](LogWriteScope& scope) -> util::Result<void> {
    // The row is looked up first, so a request without a row ends quietly even if its compression
    // failed. With a row, missing or failed compression is an error.
    auto row = scope.row_id(ticket);
    if (!row) return util::ok();
    if (!pending->compressed) return util::make_error("payload was not compressed");
    if (!*pending->compressed) return pending->compressed->error();
    // Nothing when an earlier write of this pass writes these bodies with its own.
    const CompressedPayload* bodies = scope.payload_to_write(&**pending->compressed);
    if (bodies == nullptr) return util::ok();
    return write_request_payload_on(scope.connection(), *row, *bodies);
  };
  return op;
}

}  // namespace

LogOperation insert_row_operation(LogTicket ticket, RequestLogInput input) {
  LogOperation op;
  op.kind = "request row";
  // The sizes are taken here because the closure below moves `input` away.
  op.bytes = kOperationBytes + input.endpoint.size() + input.provider.size() + input.model.size() +
             text_bytes(input.session_id) + text_bytes(input.api_key_value);
  op.inserts_row = ticket;
  op.apply = [ticket, input = std::move(input)](LogWriteScope& scope) -> util::Result<void> {
    // A completion that the scope has folded into this insert is written with the row.
    // completion_operation later recognizes it and skips its own update.
    auto id = insert_request_log_on(scope.connection(), input, scope.folded_completion(ticket));
    if (!id) return std::move(id).error();
    // Bound only after a successful insert. If the insert fails, the ticket has no row and the
    // request's later operations find none and do nothing.
    scope.bind_row(ticket, *id);
    return util::ok();
  };
  return op;
}

LogOperation payload_operation(LogTicket ticket, PayloadTexts texts) {
  std::size_t bytes = 0;
  // Counted before the texts are moved; the sum feeds both the queue size and the choice in
  // prepare to drop the texts early.
  for (const auto& text : texts) bytes += text_bytes(text);
  auto pending = std::make_shared<PendingPayload>();
  pending->texts = std::move(texts);
  return payload_from(ticket, std::move(pending), bytes);
}

LogOperation request_capture_operation(LogTicket ticket, std::shared_ptr<const std::string> client_request,
                                       std::optional<std::string> upstream_request) {
  auto pending = std::make_shared<PendingPayload>();
  // Both sizes are read before the two moves below. A null client_request counts as 0 and leaves
  // slot 0 absent.
  const std::size_t bytes = text_bytes(upstream_request) + (client_request ? client_request->size() : 0);
  pending->shared_client_request = std::move(client_request);
  pending->texts[1] = std::move(upstream_request);
  return payload_from(ticket, std::move(pending), bytes);
}

LogOperation completion_operation(LogTicket ticket, RequestLogUpdate update) {
  LogOperation op;
  op.kind = "request completion";
  op.bytes = kOperationBytes + text_bytes(update.error) + text_bytes(update.error_source);
  // One shared object serves op.completion and apply, because apply compares addresses, not
  // contents, to see whether the insert wrote this very completion. A separate copy in the closure
  // would never match, and the row would be updated again.
  auto values = std::make_shared<const RequestLogUpdate>(std::move(update));
  op.completes_row = ticket;
  op.completion = values;
  op.apply = [ticket, values = std::move(values)](LogWriteScope& scope) -> util::Result<void> {
    // Written already by the row's insert in this pass.
    if (scope.folded_completion(ticket) == values.get()) return util::ok();
    auto row = scope.row_id(ticket);
    if (!row) return util::ok();
    return finalize_request_log_on(scope.connection(), *row, *values);
  };
  return op;
}

LogOperation daily_metrics_operation(std::string endpoint, std::int64_t latency_ms, stream::UsageStats usage,
                                     std::int64_t now_ms, LogTicket ticket) {
  LogOperation op;
  op.kind = "daily metrics";
  op.bytes = kOperationBytes + endpoint.size();
  op.apply = [endpoint = std::move(endpoint), latency_ms, usage, now_ms, ticket](LogWriteScope& scope) {
    // Ticket 0 stands for no request, so the metrics are added unconditionally. Any other ticket
    // needs its row bound already, so the insert has to be applied before this operation.
    if (ticket != 0 && !scope.row_id(ticket)) return util::ok();
    // Summed with the transaction's other requests, written once before its COMMIT.
    return scope.totals().add_daily_metrics(scope.connection(), endpoint, latency_ms, usage, now_ms);
  };
  return op;
}

LogOperation key_usage_operation(std::int64_t key_id, stream::UsageStats usage, LogTicket ticket) {
  LogOperation op;
  op.kind = "key usage";
  op.bytes = kOperationBytes;
  op.apply = [key_id, usage, ticket](LogWriteScope& scope) {
    if (ticket != 0 && !scope.row_id(ticket)) return util::ok();
    // This usually only sums in memory, but it can write early on a negative count or an overflow,
    // so a database error may come back from here.
    return scope.totals().add_key_usage(scope.connection(), key_id, usage);
  };
  return op;
}

LogOperation event_operation(events::RecordEventInput event) {
  LogOperation op;
  op.kind = "gateway event";
  op.bytes = kOperationBytes + text_bytes(event.message) + text_bytes(event.title);
  op.apply = [event = std::move(event)](LogWriteScope& scope) -> util::Result<void> {
    // The new event's id is dropped; only success or the error is passed on.
    auto id = events::record_event_on(scope.connection(), event);
    if (!id) return std::move(id).error();
    return util::ok();
  };
  return op;
}

LogOperation release_operation(LogTicket ticket) {
  LogOperation op;
  op.kind = "release";
  // Not even the fixed cost is counted. The operation does no work in apply; its effect lies in
  // the `releases` ticket.
  op.bytes = 0;
  op.apply = [](LogWriteScope&) { return util::ok(); };
  op.releases = ticket;
  return op;
}

}  // namespace observability
