// Profiler switch and session handlers. The flag is one relaxed atomic word: a request already
// routed keeps the value it read.
#include "server/profiler_routes.h"

#include "server/admin_extract.h"
#include "server/admin_routes.h"
#include "http/extract.h"
#include "http/runtime.h"
#include "core/profiler/profiler_store.h"
#include "server/read_pool.h"
#include "server/replies.h"
#include "core/util/text.h"

namespace profiler_routes {

namespace {


// Shared by the status, start and stop handlers, so a client reads the same one-member object
// whichever of them it calls.
http::Response active_reply(bool active) { return http::Response::json(200, util::Json{{"active", active}}); }

// The list's query record: `limit` and `offset`, each an optional decimal integer.
struct ProfilerSessionsQuery {
  // Left empty when the query omits the field; the defaults are filled in by the list handler, not
  // here.
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
};

// Stops at the first value that does not parse, so a good `limit` beside a bad `offset` still
// rejects the whole query. An empty value gets its own message: `limit=` is reported as an empty
// string, `limit=abc` as an invalid digit.
http::Extracted<ProfilerSessionsQuery> sessions_query(const http::Request& request) {
  auto fields = http::query_fields(request, {"limit", "offset"});
  if (!fields) return fields.rejection();
  ProfilerSessionsQuery query;
  for (auto& [name, value] : *fields) {
    auto number = util::parse_decimal_i64(value);
    if (!number) {
      return http::query_rejection(value.empty() ? fmt::format("{}: cannot parse integer from empty string", name)
                                                 : fmt::format("{}: invalid digit found in string", name));
    }
    (name == "limit" ? query.limit : query.offset) = number;
  }
  return query;
}

}  // namespace

awaitable<http::Response> api_profiler_status(AppState state, http::Request) {
  co_return active_reply(state.profiler_active->load(std::memory_order_relaxed) != 0);
}

// Stores 1 rather than toggling, so a repeated start changes nothing. The reply states the value
// just stored without reading it back.
awaitable<http::Response> api_profiler_start(AppState state, http::Request) {
  state.profiler_active->store(1, std::memory_order_relaxed);
  co_return active_reply(true);
}

awaitable<http::Response> api_profiler_stop(AppState state, http::Request) {
  state.profiler_active->store(0, std::memory_order_relaxed);
  co_return active_reply(false);
}

awaitable<http::Response> api_profiler_sessions(AppState state, http::Request request) {
  auto query = sessions_query(request);
  if (!query) co_return query.rejection();
  // The task takes copies of the path and the two numbers, so it needs nothing from the request
  // while it runs. With no query it lists with limit 50 and offset 0; with `offset=100` alone,
  // limit 50 and offset 100.
  auto task = [db = state.paths->db_path, limit = query->limit.value_or(50), offset = query->offset.value_or(0)] {
    return profiler::list_profiler_sessions(db, limit, offset);
  };
  auto page = co_await read_pool::run_read(state, std::move(task));
  if (!page) co_return replies::error(500, page.error().message);
  co_return http::Response::json(200, util::OrderedJson(*page));
}

awaitable<http::Response> api_profiler_clear(AppState state, http::Request) {
  // Finished requests add their profiler turns through the log writer's queue, so the wait comes
  // before the delete: a turn still queued could otherwise be written after the sessions were
  // cleared.
  auto task = [state, db = state.paths->db_path] {
    read_pool::wait_for_log_writes(state);
    return profiler::clear_all_profiler_sessions(db);
  };
  // Goes through run_blocking rather than the read pool, as the task waits and then writes.
  auto deleted = co_await http::run_blocking(std::move(task));
  if (!deleted) co_return replies::error(500, deleted.error().message);
  co_return http::Response::json(200, util::Json{{"deleted", *deleted}});
}

awaitable<http::Response> api_profiler_session_detail(AppState state, http::Request request) {
  auto id = admin_extract::path_text(request, "id");
  if (!id) co_return id.rejection();
  // The id is moved into the task, so the outer `id` must not be read after this line.
  auto task = [db = state.paths->db_path, id = std::move(*id)] { return profiler::get_profiler_session_detail(db, id); };
  auto detail = co_await read_pool::run_read(state, std::move(task));
  if (!detail) co_return replies::error(500, detail.error().message);
  // The result has two layers: a failed read was answered with 500 above, while a read that worked
  // but found no session is a 404.
  if (!*detail) co_return replies::error(404, "not found");
  co_return http::Response::json(200, util::OrderedJson(**detail));
}

awaitable<http::Response> api_profiler_session_delete(AppState state, http::Request request) {
  auto id = admin_extract::path_text(request, "id");
  if (!id) co_return id.rejection();
  // Waits before deleting for the same reason as the clear handler.
  auto task = [state, db = state.paths->db_path, id = std::move(*id)] {
    read_pool::wait_for_log_writes(state);
    return profiler::delete_profiler_session(db, id);
  };
  auto deleted = co_await http::run_blocking(std::move(task));
  if (!deleted) co_return replies::error(500, deleted.error().message);
  // A delete that ran but matched no session gives 404, not 204.
  if (!*deleted) co_return replies::error(404, "not found");
  co_return http::Response::empty(204);
}

}  // namespace profiler_routes
