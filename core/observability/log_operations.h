// The request log's row operations as the log writer runs them: each holds its values by
// value, refers to its request's row by ticket, and compresses stored bodies on the writer
// thread. An operation whose row was never inserted (its insert failed) changes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/events/event_log.h"
#include "core/observability/log_writer.h"
#include "core/observability/request_log.h"
#include "core/stream/usage.h"

namespace observability {

// Inserts the request's row and binds the ticket to it.
LogOperation insert_row_operation(LogTicket ticket, RequestLogInput input);

// The request's stored bodies (client request, upstream request, upstream response, client
// response), compressed on the writer thread; an absent body keeps what is stored.
using PayloadTexts = std::array<std::optional<std::string>, 4>;
LogOperation payload_operation(LogTicket ticket, PayloadTexts texts);
// The same with the client's request text shared with its other users (no copy).
LogOperation request_capture_operation(LogTicket ticket, std::shared_ptr<const std::string> client_request,
                                       std::optional<std::string> upstream_request);

// The outcome columns of the request's row.
LogOperation completion_operation(LogTicket ticket, RequestLogUpdate update);

// One request added to the day's metrics of `endpoint`, dated `now_ms`. With a ticket, only
// when that request's row exists (a request without a row is accounted nowhere).
LogOperation daily_metrics_operation(std::string endpoint, std::int64_t latency_ms, stream::UsageStats usage,
                                     std::int64_t now_ms, LogTicket ticket = 0);

// One request added to the gateway key's usage counters; the ticket as above.
LogOperation key_usage_operation(std::int64_t key_id, stream::UsageStats usage, LogTicket ticket = 0);

// One gateway event.
LogOperation event_operation(events::RecordEventInput event);

// Forgets the ticket's row once everything before it is handled (the request's last write).
LogOperation release_operation(LogTicket ticket);

}  // namespace observability
