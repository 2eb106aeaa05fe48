/*
 * Answers two admin requests by calling out over the gateway's shared HTTP client and turning what
 * comes back into a JSON reply. The provider test plans its request from a configuration snapshot
 * and then sends, times and classifies it; the version check fetches a registry document and
 * compares it with the running version. Both refuse with 502 when there is no client. They differ
 * in what a bad upstream status means: the test reports it inside a 200 reply, while the version
 * check turns it into a 502.
 */
#include "server/admin_callout_routes.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/admin/provider_test.h"
#include "server/admin_extract.h"
#include "server/admin_routes.h"
#include "http/client.h"
#include "server/proxy/send.h"
#include "core/version/version_check.h"

namespace admin_routes {

namespace {

// Uses the steady clock, so a change of the system time during a call cannot distort the duration.
int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

constexpr std::string_view kNoClient = "outbound HTTP client is not available";

// "404 Not Found"; just the number for a code without a standard phrase.
std::string status_with_reason(unsigned status) {
  // For example, 503 becomes "503 Service Unavailable".
  std::string text = std::to_string(status);
  if (auto reason = http::reason_phrase(status); !reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

}  // namespace

// Refusals come in a fixed order: bad path id, bad body, whatever the planner decides early, then
// a missing client. Nothing is sent until all of them have passed.
awaitable<http::Response> api_provider_test(AppState state, http::Request request) {
  auto id = admin_extract::path_text(request, "id");
  if (!id) co_return id.rejection();
  // Without a content-type the body is not read at all, whatever it holds.
  admin::ProviderTestBody body;
  if (request.headers().find("content-type") != request.headers().end()) {
    auto record = co_await admin_extract::json_record<admin::ProviderTestBody>(request, admin::read_provider_test_body);
    if (!record) co_return record.rejection();
    body = std::move(*record);
  }

  // The plan is made from this one snapshot, so a configuration change while the call is under way
  // does not affect the test.
  const config::GatewayConfig snapshot = config_snapshot(state);
  auto planned = admin::plan_provider_test(snapshot, *id, body);
  // The planner returns either a finished reply, sent as it is, or a request to send; the
  // `std::get` below relies on there being just these two.
  if (auto* early = std::get_if<admin::ProviderTestEarlyReply>(&planned)) {
    co_return http::Response::json(static_cast<unsigned>(early->status), early->body);
  }
  auto& plan = std::get<admin::ProviderTestRequest>(planned);
  // The duration is 0 because no call was started.
  if (!state.http_client) co_return http::Response::json(502, admin::provider_test_send_failure(0, kNoClient));

  // No time limit of the test's own: the call lasts as long as the caller stays, and a
  // caller that leaves cancels this coroutine, which drops the upstream call with it.
  const auto start = std::chrono::steady_clock::now();
  auto sending = road::send_upstream_request(std::move(plan.request), *state.http_client);
  auto response = co_await std::move(sending);
  // Taken before the body is read, so the reported duration leaves out the time spent on
  // `read_all`.
  const int64_t duration = elapsed_ms(start);
  if (!response) {
    co_return http::Response::json(502, admin::provider_test_send_failure(duration, response.error().message));
  }
  const unsigned status = response->status();
  auto whole = co_await response->read_all();
  // A body that cannot be read counts as empty.
  const std::string bytes = whole ? std::move(*whole) : std::string();
  // The reply is 200 even when the provider answered with an error; its status and body go to the
  // classifier, which puts the verdict in the JSON.
  co_return http::Response::json(200, admin::classify_provider_test(plan.dialect, status, bytes, duration));
}

awaitable<http::Response> api_version_check(AppState state, http::Request) {
  // A reference into `state` stays valid across the waits below, because the coroutine holds its
  // own copy of that parameter.
  const std::string& base = state.version_check_registry_base_url;
  if (base.empty()) co_return error_reply(502, "failed to query npm registry: no registry base URL configured");
  if (!state.http_client) co_return error_reply(502, "failed to query npm registry: " + std::string(kNoClient));

  http::ClientRequest get;
  get.method = http::Method::get;
  get.url = version::registry_package_url(base, state.version_check_package_name);
  get.headers.set("accept", "application/json");
  get.timeout = state.version_check_timeout;
  auto sending = state.http_client->send(std::move(get));
  auto response = co_await std::move(sending);
  if (!response) co_return error_reply(502, "failed to query npm registry: " + response.error().message);
  const unsigned status = response->status();
  // Only a 2xx body is parsed as a registry document. A 404 ends here as "npm registry returned
  // status 404 Not Found".
  if (status < 200 || status > 299) {
    co_return error_reply(502, "npm registry returned status " + status_with_reason(status));
  }
  auto document = co_await response->read_all();
  if (!document) co_return error_reply(502, "invalid npm registry response: " + document.error().message);

  auto reply = version::version_check_reply(*document, version::kRunningVersion, state.version_check_package_name,
                                            QORA_DEFAULT_RELEASE_PAGE_BASE_URL);
  // A document that arrived but cannot be turned into a reply is also a 502, with the error's own
  // text and no prefix.
  if (!reply) co_return error_reply(502, reply.error().message);
  co_return http::Response::json(200, *reply);
}

}  // namespace admin_routes
