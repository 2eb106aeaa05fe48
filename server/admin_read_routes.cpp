// Read-side admin handlers: thin wrappers that read the query or body, call the storage
// functions on the read pool (after the log writer's barrier) and shape the replies. Generic replies (logs, statistics,
// database, events) are util::Json values, so their keys come out in ascending order; the
// status record keeps its own member order.
#include "server/admin_read_routes.h"

#include <algorithm>
#include <map>
#include <memory>

#include "core/admin/log_export.h"
#include "server/admin_extract.h"
#include "server/admin_routes.h"
#include "core/api_keys/usage.h"
#include "core/events/event_log.h"
#include "http/extract.h"
#include "http/runtime.h"
#include "core/observability/database_info.h"
#include "core/observability/log_query.h"
#include "core/observability/usage_stats.h"
#include "server/read_pool.h"
#include "server/replies.h"
#include "core/util/text.h"
#include "core/util/time.h"
#include "core/version/version_check.h"

namespace admin_routes {

namespace {

using QueryMap = std::map<std::string, std::string>;

// 24 x 60 x 60 x 1000 milliseconds.
constexpr int64_t kDayMs = 86'400'000;
// 262,144 bytes: the most asked of the archive in one read, which limits what an export holds in
// memory per step.
constexpr size_t kExportReadChunk = 256 * 1024;
// The sampler key for the whole gateway. Totals need a key apart from the endpoints' keys, since
// their byte counters are different series.
constexpr std::string_view kAllEndpointsSampleKey = "__all__";
constexpr std::string_view kRuntime = "cpp";

// Chosen at compile time; together with the architecture below it forms the status record's
// `platform`.
constexpr std::string_view kOsName =
#if defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#elif defined(_WIN32)
    "windows";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

constexpr std::string_view kArchName =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

// 200 with the value as a generic JSON value, or 500 with the error's own line.
template <class T>
http::Response generic_reply(const util::Result<T>& result) {
  // The status depends only on whether the result holds a value, so an empty list is still a 200.
  if (!result) return replies::error(500, result.error().message);
  return http::Response::json(200, util::Json(*result));
}

// Runs `task` (a storage read) on the read pool and answers its result as a generic value.
template <class F>
awaitable<http::Response> read_generic_reply(const AppState& state, F task) {
  // `task` runs on another thread, so it has to own what it uses; the callers below capture copies
  // for that reason.
  auto result = co_await read_pool::run_read(state, std::move(task));
  co_return generic_reply(result);
}

// A text parameter; empty counts as absent.
std::optional<std::string> query_text(const QueryMap& query, const std::string& name) {
  // `level=` and a missing `level` give the same result, so an empty form field does not filter
  // for empty text.
  auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// A decimal integer parameter; absent, empty or unparsable gives nothing.
std::optional<int64_t> query_i64(const QueryMap& query, const std::string& name) {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return util::parse_decimal_i64(it->second);
}

// The fallback replaces an absent or unparsable value; a number out of range is moved to the
// nearest bound instead. With a fallback of 7 and a maximum of 90, `days=abc` gives 7, `days=0`
// gives 1 and `days=365` gives 90.
int64_t query_clamped(const QueryMap& query, const std::string& name, int64_t fallback, int64_t max) {
  return std::clamp<int64_t>(query_i64(query, name).value_or(fallback), 1, max);
}

QueryMap query_of(const http::Request& request) { return std::move(*http::query_map(request)); }

// Converting a negative number straight to unsigned would wrap, turning -1 into
// 18446744073709551615, so negatives become 0.
uint64_t non_negative(int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

// The lock is held only while the size is read; the result is a momentary value that may have
// changed by the time it is reported.
uint64_t map_size(const Guarded<CountMap>& counters) {
  std::lock_guard lock(counters.mutex);
  return counters.map.size();
}

// Looks up with `find`, so asking about an unknown name gives 0 and does not add an entry to the
// live counters.
uint64_t map_value(const Guarded<CountMap>& counters, std::string_view name) {
  std::lock_guard lock(counters.mutex);
  auto it = counters.map.find(name);
  return it == counters.map.end() ? 0 : it->second;
}

// Builds the filter for the log list. Paging falls back to 50 rows from offset 0, while the other
// filters stay unset when absent, which keeps them distinct from a given value.
observability::LogQuery log_list_query(const QueryMap& query) {
  observability::LogQuery out;
  out.limit = query_i64(query, "limit").value_or(50);
  out.offset = query_i64(query, "offset").value_or(0);
  out.from = query_i64(query, "from");
  out.to = query_i64(query, "to");
  out.provider = query_text(query, "provider");
  out.model = query_text(query, "model");
  out.endpoint = query_text(query, "endpoint");
  out.status = query_text(query, "status");
  // The first of the three names present decides, even when it yields no id.
  for (const char* name : {"apiKeys", "apiKeyIds", "apiKey"}) {
    // Uses a plain `find` rather than `query_text`, so a name with an empty value counts as
    // present: `apiKeys=&apiKey=3` stops at `apiKeys` and never looks at the 3.
    auto it = query.find(name);
    if (it == query.end()) continue;
    out.api_key_ids = admin::text_to_api_key_ids(it->second);
    break;
  }
  return out;
}

// Writes the export archive; every failure's text is the reply's.
util::Result<admin::ExportArchive> write_export(const config::GatewayPaths& paths,
                                               const observability::LogQuery& query) {
  // Runs entirely on the calling thread. The two callbacks borrow `writer`, `mapper` and `query`
  // by reference, which works because they are used only during the `for_each_export_log` call
  // below.
  auto writer = admin::LogExportWriter::create(paths.data_dir);
  if (!writer) return std::move(writer).error();
  admin::LogDetailMapper mapper(paths.home_dir);
  // Each row is moved through the mapper into the archive as it arrives, so this function never
  // collects the rows in a list.
  auto add = [&](observability::ExportLogRecord&& record) {
    return writer->add_record(mapper.to_json(std::move(record)));
  };
  // The count comes from the same snapshot as the rows, so it always matches `records`.
  auto begin = [&](uint64_t count) {
    return writer->begin(count, util::rfc3339_from_ns(util::now_ns()), query.limit);
  };
  // The archive is finished only when the whole walk succeeded; a failure returns its error in
  // place of a partial archive.
  if (auto exported = observability::for_each_export_log(paths.db_path, query, add, begin); !exported) {
    return std::move(exported).error();
  }
  return writer->finish();
}

}  // namespace

uint64_t count_network_bytes_for_endpoint(const Guarded<CountMap>& counters, std::string_view endpoint) {
  return map_value(counters, endpoint);
}

// Counts the distinct inner keys under the endpoint, not the sum of their counters: two clients
// with three requests each give 2. An endpoint without an entry gives 0.
uint64_t count_active_entries_for_endpoint(const Guarded<NestedCountMap>& counters, std::string_view endpoint) {
  std::lock_guard lock(counters.mutex);
  auto it = counters.map.find(endpoint);
  return it == counters.map.end() ? 0 : it->second.size();
}

// Combines database figures, live counters and process samples. It queries the database and takes
// locks, so it must run on a thread that may block; `api_status` hands it to the read pool. The
// figures are read one after another and are not one consistent snapshot.
StatusResponse collect_status(const AppState& state, const std::optional<std::string>& filter) {
  config::GatewayConfig snapshot = config_snapshot(state);
  const int64_t now = util::now_ms();
  const auto& db = state.paths->db_path;

  StatusResponse status;
  status.port = snapshot.port;
  status.host = snapshot.host;
  status.providers = snapshot.providers.size();
  // The window is the last 3,600,000 ms, one hour. If the query fails, the two fields keep their
  // defaults and the status is still answered.
  if (auto activity = observability::get_recent_client_activity(db, now - 3'600'000, filter)) {
    status.unique_client_addresses_last_hour = non_negative(activity->first);
    status.unique_client_sessions_last_hour = non_negative(activity->second);
  }
  // A window of 60,000 ms makes the counts per-minute figures without any division. A failure is
  // passed over here as well.
  if (auto throughput = observability::get_recent_throughput_metrics(db, now - 60'000, filter)) {
    status.requests_per_minute = non_negative(throughput->first);
    status.output_tokens_per_minute = non_negative(throughput->second);
  }

  uint64_t ingress = 0;
  uint64_t egress = 0;
  // With a filter the live figures come from the per-endpoint maps, without one from the
  // gateway-wide counters. Both byte totals must come from the same side, as they are sampled
  // under one key below.
  if (filter) {
    status.active_requests = map_value(*state.active_requests_by_endpoint, *filter);
    status.active_client_addresses = count_active_entries_for_endpoint(*state.active_client_addresses_by_endpoint, *filter);
    status.active_client_sessions = count_active_entries_for_endpoint(*state.active_client_sessions_by_endpoint, *filter);
    ingress = count_network_bytes_for_endpoint(*state.network_ingress_by_endpoint, *filter);
    egress = count_network_bytes_for_endpoint(*state.network_egress_by_endpoint, *filter);
  } else {
    status.active_requests = state.active_requests->load(std::memory_order_acquire);
    status.active_client_addresses = map_size(*state.active_client_addresses);
    status.active_client_sessions = map_size(*state.active_client_sessions);
    ingress = state.network_ingress_bytes->load(std::memory_order_relaxed);
    egress = state.network_egress_bytes->load(std::memory_order_relaxed);
  }

  {
    // One lock covers all the sampler calls, so two status requests at once cannot interleave
    // their use of its state.
    std::lock_guard lock(state.runtime_metrics->mutex);
    auto& sampler = state.runtime_metrics->sampler;
    status.cpu_usage_percent = sampler.current_process_cpu_usage_percent();
    // Passes running byte totals and gets rates back. The key names the series the totals belong
    // to, so an endpoint's bytes are not measured against the gateway's.
    auto [in_rate, out_rate] =
        sampler.current_bandwidth_metrics(filter ? std::string_view(*filter) : kAllEndpointsSampleKey, ingress, egress);
    status.network_ingress_bytes_per_second = in_rate;
    status.network_egress_bytes_per_second = out_rate;
    status.pid = sampler.process_id();
  }
  status.runtime = kRuntime;
  status.backend_version = version::kRunningVersion;
  // For example, "linux-x86_64".
  status.platform = fmt::format("{}-{}", kOsName, kArchName);
  return status;
}

// The order of the assignments is the order of the keys in the reply, because this JSON type keeps
// insertion order; moving a line changes the output.
util::OrderedJson status_json(const StatusResponse& s) {
  using J = util::OrderedJson;
  J out = J::object();
  // Both branches are wrapped in `J` to give the conditional a single type. An unset value goes
  // out as null, so the key is present either way.
  out["port"] = s.port ? J(*s.port) : J(nullptr);
  out["host"] = s.host ? J(*s.host) : J(nullptr);
  out["providers"] = s.providers;
  out["activeRequests"] = s.active_requests;
  out["activeClientAddresses"] = s.active_client_addresses;
  out["activeClientSessions"] = s.active_client_sessions;
  out["uniqueClientAddressesLastHour"] = s.unique_client_addresses_last_hour;
  out["uniqueClientSessionsLastHour"] = s.unique_client_sessions_last_hour;
  out["requestsPerMinute"] = s.requests_per_minute;
  out["outputTokensPerMinute"] = s.output_tokens_per_minute;
  out["runtime"] = s.runtime;
  out["backendVersion"] = s.backend_version;
  out["platform"] = s.platform;
  out["cpuUsagePercent"] = s.cpu_usage_percent ? J(*s.cpu_usage_percent) : J(nullptr);
  out["networkIngressBytesPerSecond"] =
      s.network_ingress_bytes_per_second ? J(*s.network_ingress_bytes_per_second) : J(nullptr);
  out["networkEgressBytesPerSecond"] =
      s.network_egress_bytes_per_second ? J(*s.network_egress_bytes_per_second) : J(nullptr);
  out["pid"] = s.pid;
  return out;
}

awaitable<http::Response> api_status(AppState state, http::Request request) {
  auto fields = http::query_fields(request, {"endpoint"});
  if (!fields) co_return fields.rejection();
  std::optional<std::string> filter;
  // A blank filter means the whole gateway; any other is used exactly as given.
  if (auto it = fields->find("endpoint"); it != fields->end() && !util::trim(it->second).empty()) {
    filter = std::move(it->second);
  }
  // Copies `state` and `filter` into the task, which runs on a pool thread.
  auto task = [state, filter] { return collect_status(state, filter); };
  // `collect_status` returns a plain record, not a result, so there is no error to check for here.
  StatusResponse status = co_await read_pool::run_read(state, std::move(task));
  co_return http::Response::json(200, status_json(status));
}

awaitable<http::Response> api_events(AppState state, http::Request request) {
  QueryMap query = query_of(request);
  const int64_t limit = query_i64(query, "limit").value_or(50);
  std::optional<int64_t> cursor = query_i64(query, "cursor");
  // A cursor of 0 or below is treated as absent, so the listing starts as if none had been sent.
  if (cursor && *cursor <= 0) cursor.reset();
  // The task owns `level` and `type` as strings, and the views are made inside it when it runs.
  // Views made out here would point to the strings' old place once the task has been moved.
  auto task = [db = state.paths->db_path, limit, cursor, level = query_text(query, "level"),
               type = query_text(query, "type")] {
    return events::list_events(db, limit, cursor, level ? std::optional<std::string_view>(*level) : std::nullopt,
                               type ? std::optional<std::string_view>(*type) : std::nullopt);
  };
  co_return co_await read_generic_reply(state, std::move(task));
}

awaitable<http::Response> api_logs(AppState state, http::Request request) {
  // The query string is parsed here, before the task goes to the pool, so the task holds only the
  // path and the finished filter.
  auto task = [db = state.paths->db_path, query = log_list_query(query_of(request))] {
    return observability::query_logs(db, query);
  };
  co_return co_await read_generic_reply(state, std::move(task));
}

// The task has three outcomes: a storage error gives 500, an empty optional means there is no such
// row and gives 404, and a value gives 200. A path id that is not an integer is refused before any
// storage read.
awaitable<http::Response> api_log_detail(AppState state, http::Request request) {
  auto id = admin_extract::path_i64(request, "id");
  if (!id) co_return id.rejection();
  // The return type is spelled out because the branches return different types: an error, an empty
  // optional and a filled one.
  auto task = [paths = state.paths, id = *id]() -> util::Result<std::optional<util::Json>> {
    auto detail = observability::get_log_detail(paths->db_path, id);
    if (!detail) return std::move(detail).error();
    if (!*detail) return std::optional<util::Json>();
    admin::LogDetailMapper mapper(paths->home_dir);
    // Two dereferences: the first opens the result, the second the optional inside it. Both were
    // checked above.
    return std::optional<util::Json>(mapper.to_json(std::move(**detail)));
  };
  auto detail = co_await read_pool::run_read(state, std::move(task));
  if (!detail) co_return replies::error(500, detail.error().message);
  if (!*detail) co_return replies::error(404, "Not found");
  co_return http::Response::json(200, **detail);
}

// Works in two stages: the complete archive is written first, then streamed. A failure while
// writing can therefore still be answered with a 500, which is no longer possible once the reply
// head has gone out.
awaitable<http::Response> api_logs_export(AppState state, http::Request request) {
  auto body = co_await http::json_body(request);
  if (!body) co_return body.rejection();
  // Valid JSON that is not an object, such as `[]` or `null`, is refused here, before the filter
  // is built from its members.
  if (!body->is_object()) co_return replies::error(400, "Invalid request body");
  auto task = [paths = state.paths, query = admin::export_query_from_body(*body)] { return write_export(*paths, query); };
  auto written = co_await read_pool::run_export(state, std::move(task));
  if (!written) co_return replies::error(500, "导出日志失败：" + written.error().message);

  http::Headers headers;
  headers.set(http::Field::content_type, "application/zip");
  headers.set(http::Field::content_disposition,
              fmt::format("attachment; filename=\"{}\"", admin::log_export_file_name(util::rfc3339_from_ns(util::now_ns()))));
  // The archive is sent from its file a chunk at a time; the file goes when the reply ends.
  auto archive = std::make_shared<admin::ExportArchive>(std::move(*written));
  auto produce = [archive](http::BodyWriter& writer) -> awaitable<util::Result<void>> {
    while (true) {
      auto read = [archive] { return archive->read_chunk(kExportReadChunk); };
      // File reads go to the blocking pool, so a slow disk does not hold up the thread that serves
      // connections. The next chunk is read only after the previous write has completed.
      auto chunk = co_await http::run_blocking(std::move(read));
      if (!chunk) co_return std::move(chunk).error();
      // An empty chunk marks the end of the archive and finishes the stream as a success.
      if (chunk->empty()) co_return util::ok();
      // A failed write ends the stream with that error, and no further chunks are read.
      if (auto sent = co_await writer.write(*chunk); !sent) co_return sent;
    }
  };
  co_return http::Response::streaming(200, std::move(headers), http::StreamProducer(std::move(produce)));
}

awaitable<http::Response> api_logs_cleanup(AppState state, http::Request) {
  const auto retention = config_snapshot(state).log_retention_days;
  // An unset retention means 30 days, and a configured 0 or negative number counts as 1, so the
  // last 24 hours are always kept. With 30 days the cutoff lies 2,592,000,000 ms before now.
  const int64_t days = retention ? std::max<int64_t>(*retention, 1) : 30;
  auto task = [state, db = state.paths->db_path, cutoff = util::now_ms() - days * kDayMs] {
    // Waits for the log writer before deleting, so rows still on their way are in the database
    // when the cutoff is applied. The wait is explicit here because the task goes to the general
    // blocking pool, not through `run_read`.
    read_pool::wait_for_log_writes(state);
    return observability::cleanup_logs_before(db, cutoff);
  };
  auto deleted = co_await http::run_blocking(std::move(task));
  if (!deleted) co_return replies::error(500, deleted.error().message);
  co_return http::Response::json(200, util::Json{{"deleted", *deleted}, {"success", true}});
}

awaitable<http::Response> api_logs_clear(AppState state, http::Request) {
  auto task = [state, db = state.paths->db_path] {
    // The same wait as in the cleanup: rows written after the delete would otherwise reappear in a
    // log that was just cleared.
    read_pool::wait_for_log_writes(state);
    return observability::clear_all_logs(db);
  };
  auto cleared = co_await http::run_blocking(std::move(task));
  if (!cleared) co_return replies::error(500, cleared.error().message);
  // The two counts are reported apart: `deleted` covers request log rows only, `metricsCleared`
  // the daily statistics.
  co_return http::Response::json(
      200, util::Json{{"deleted", cleared->request_logs}, {"metricsCleared", cleared->daily_metrics}, {"success", true}});
}

awaitable<http::Response> api_db_info(AppState state, http::Request) {
  auto task = [db = state.paths->db_path] { return observability::get_database_info(db); };
  co_return co_await read_generic_reply(state, std::move(task));
}

// Compacts first and reads the database information afterwards, so the reply describes the
// compacted file. A failure in either step gives a 500 with that step's message.
awaitable<http::Response> api_db_compact(AppState state, http::Request) {
  auto task = [state, db = state.paths->db_path]() -> util::Result<util::Json> {
    read_pool::wait_for_log_writes(state);
    if (auto compacted = observability::compact_database(db); !compacted) return std::move(compacted).error();
    auto info = observability::get_database_info(db);
    if (!info) return std::move(info).error();
    // Converts the information into a JSON object so that `success` can be added beside its
    // members.
    util::Json out(*info);
    out["success"] = true;
    return out;
  };
  co_return co_await read_generic_reply(state, std::move(task));
}

awaitable<http::Response> api_stats_overview(AppState state, http::Request request) {
  // The endpoint is the only parameter; an empty one counts as absent and is passed on as no
  // filter.
  auto task = [db = state.paths->db_path, endpoint = query_text(query_of(request), "endpoint")] {
    return observability::get_metrics_overview(db, endpoint);
  };
  co_return co_await read_generic_reply(state, std::move(task));
}

awaitable<http::Response> api_stats_daily(AppState state, http::Request request) {
  QueryMap query = query_of(request);
  // A 7-day default with a ceiling of 30, lower than the 90 of the other statistics routes.
  auto task = [db = state.paths->db_path, days = query_clamped(query, "days", 7, 30),
               endpoint = query_text(query, "endpoint")] { return observability::get_daily_metrics(db, days, endpoint); };
  co_return co_await read_generic_reply(state, std::move(task));
}

awaitable<http::Response> api_stats_model(AppState state, http::Request request) {
  QueryMap query = query_of(request);
  // The window and the number of rows are limited separately: `days=365&limit=0` asks for 90 days
  // and 1 row, and no parameters ask for 7 days and 10 rows.
  auto task = [db = state.paths->db_path, days = query_clamped(query, "days", 7, 90),
               limit = query_clamped(query, "limit", 10, 50), endpoint = query_text(query, "endpoint")] {
    return observability::get_model_usage_metrics(db, days, limit, endpoint);
  };
  co_return co_await read_generic_reply(state, std::move(task));
}

awaitable<http::Response> api_stats_api_keys_overview(AppState state, http::Request request) {
  QueryMap query = query_of(request);
  auto task = [db = state.paths->db_path, days = query_clamped(query, "days", 7, 90),
               endpoint = query_text(query, "endpoint")] {
    // This function takes the endpoint as an optional view, so the view is made from the task's
    // own string and stays valid for the length of the call.
    return api_keys::get_api_key_overview_metrics(
        db, days, endpoint ? std::optional<std::string_view>(*endpoint) : std::nullopt);
  };
  co_return co_await read_generic_reply(state, std::move(task));
}

awaitable<http::Response> api_stats_api_keys_usage(AppState state, http::Request request) {
  QueryMap query = query_of(request);
  // Same bounds as the model statistics: up to 90 days and 50 rows, with 7 and 10 as the defaults.
  auto task = [db = state.paths->db_path, days = query_clamped(query, "days", 7, 90),
               limit = query_clamped(query, "limit", 10, 50), endpoint = query_text(query, "endpoint")] {
    return api_keys::get_api_key_usage_metrics(db, days, limit,
                                               endpoint ? std::optional<std::string_view>(*endpoint) : std::nullopt);
  };
  co_return co_await read_generic_reply(state, std::move(task));
}

}  // namespace admin_routes
