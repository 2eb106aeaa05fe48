// The admin API's read side: runtime status, the event log, request logs (list, detail,
// export archive, clean-up, clear), database facts and compaction, and the usage statistics.
// Each handler takes the shared state and the request, extracts its own inputs, runs its
// storage work on the blocking pool and answers JSON; a storage failure is 500 {"error": text}.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.h"
#include "http/message.h"
#include "core/util/json.h"

namespace admin_routes {

using boost::asio::awaitable;

awaitable<http::Response> api_status(AppState state, http::Request request);
awaitable<http::Response> api_events(AppState state, http::Request request);

awaitable<http::Response> api_logs(AppState state, http::Request request);
awaitable<http::Response> api_logs_export(AppState state, http::Request request);
awaitable<http::Response> api_logs_cleanup(AppState state, http::Request request);
awaitable<http::Response> api_logs_clear(AppState state, http::Request request);
awaitable<http::Response> api_log_detail(AppState state, http::Request request);

awaitable<http::Response> api_db_info(AppState state, http::Request request);
awaitable<http::Response> api_db_compact(AppState state, http::Request request);

awaitable<http::Response> api_stats_overview(AppState state, http::Request request);
awaitable<http::Response> api_stats_daily(AppState state, http::Request request);
awaitable<http::Response> api_stats_model(AppState state, http::Request request);
awaitable<http::Response> api_stats_api_keys_overview(AppState state, http::Request request);
awaitable<http::Response> api_stats_api_keys_usage(AppState state, http::Request request);

// The runtime status record, members in reply order.
struct StatusResponse {
  std::optional<uint16_t> port;
  std::optional<std::string> host;
  uint64_t providers = 0;
  uint64_t active_requests = 0;
  uint64_t active_client_addresses = 0;
  uint64_t active_client_sessions = 0;
  uint64_t unique_client_addresses_last_hour = 0;
  uint64_t unique_client_sessions_last_hour = 0;
  uint64_t requests_per_minute = 0;
  uint64_t output_tokens_per_minute = 0;
  std::string runtime;
  std::string backend_version;
  std::string platform;
  std::optional<double> cpu_usage_percent;
  std::optional<double> network_ingress_bytes_per_second;
  std::optional<double> network_egress_bytes_per_second;
  uint32_t pid = 0;
};

util::OrderedJson status_json(const StatusResponse& status);

// The figures of one status request; `filter` is the endpoint to narrow to (already checked
// for blankness), none for the whole gateway. Blocks on the database.
StatusResponse collect_status(const AppState& state, const std::optional<std::string>& filter);

// The value under `endpoint` of a counter map, and the size of the inner map under `endpoint`
// of a map of maps; 0 when the name is absent.
uint64_t count_network_bytes_for_endpoint(const Guarded<CountMap>& counters, std::string_view endpoint);
uint64_t count_active_entries_for_endpoint(const Guarded<NestedCountMap>& counters, std::string_view endpoint);

}  // namespace admin_routes
