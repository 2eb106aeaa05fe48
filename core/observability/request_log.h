// Writing the request log: one row per routed request, inserted before the upstream call and
// completed when the reply ends, plus its stored bodies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <array>
#include <string>

#include "core/storage/sqlite.h"
#include "core/util/result.h"

namespace observability {

// Values of a new request_logs row.
struct RequestLogInput {
  int64_t timestamp = 0;  // UTC milliseconds
  std::optional<std::string> session_id;
  std::optional<std::string> source_ip;
  std::string endpoint;
  std::string provider;
  std::string model;
  std::optional<std::string> client_model;
  bool stream = false;
  std::optional<int64_t> api_key_id;
  std::optional<std::string> api_key_name;
  std::optional<std::string> api_key_value;  // already encrypted
};

// Outcome of a request; every field is written, an absent one as NULL.
struct RequestLogUpdate {
  std::optional<int64_t> latency_ms;
  std::optional<int64_t> status_code;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cached_tokens;
  std::optional<int64_t> cache_read_tokens;
  std::optional<int64_t> cache_creation_tokens;
  std::optional<int64_t> ttft_ms;
  std::optional<double> tpot_ms;
  std::optional<std::string> error;
  std::optional<std::string> error_source;
};

// The four bodies of a payload row, compressed (client request, upstream request, upstream
// response, client response); an absent one keeps what is stored.
struct CompressedPayload {
  std::array<std::optional<storage::Bytes>, 4> bodies;
  [[nodiscard]] bool empty() const {
    for (const auto& body : bodies) {
      if (body) return false;
    }
    return true;
  }
};

util::Result<CompressedPayload> compress_request_payload(const std::optional<std::string>& client_request,
                                                         const std::optional<std::string>& upstream_request,
                                                         const std::optional<std::string>& upstream_response,
                                                         const std::optional<std::string>& client_response);

// Ends the rows an earlier run of the gateway left without an outcome: status 0, error
// "gateway stopped before the request finished", source "gateway". Daily metrics are left as
// they are. Run at start-up, before any request; returns how many rows it ended.
util::Result<int64_t> end_unfinished_requests(const std::filesystem::path& db_path);

// The row writes, on a connection whose write turn (and transaction) the caller holds, so
// several of one request can share one commit.
// Inserts the row and returns its id. With `outcome`, the row is written with its outcome
// columns as well: the same row as the insert followed by finalize_request_log_on.
util::Result<int64_t> insert_request_log_on(storage::Connection& connection, const RequestLogInput& input,
                                            const RequestLogUpdate* outcome = nullptr);
// Writes the outcome columns of row `id`; an id without a row is no error.
util::Result<void> finalize_request_log_on(storage::Connection& connection, int64_t id,
                                           const RequestLogUpdate& update);
// Stores the given bodies in the row's payload row, creating it on the first call; an absent
// body keeps what was stored. All four absent: nothing happens.
util::Result<void> write_request_payload_on(storage::Connection& connection, int64_t id,
                                            const CompressedPayload& payload);

}  // namespace observability
