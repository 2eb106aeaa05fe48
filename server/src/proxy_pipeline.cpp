// Placeholder of the proxy pipeline entry.
#include "proxy_pipeline.h"

#include <mutex>

namespace proxy_pipeline {

namespace {

// Guards the slot below, which request coroutines read while a test may be writing it.
std::mutex stand_in_mutex;
std::function<http::Response(const PipelineCall&)>& stand_in_slot() {
  static std::function<http::Response(const PipelineCall&)> slot;
  return slot;
}

}  // namespace

void set_pipeline_stand_in(std::function<http::Response(const PipelineCall&)> stand_in) {
  std::lock_guard lock(stand_in_mutex);
  stand_in_slot() = std::move(stand_in);
}

awaitable<http::Response> proxy_standard_request(AppState state, util::HeaderMap headers, util::Json body,
                                                 EndpointRef endpoint, ApiProtocol client_protocol,
                                                 std::optional<std::string> client_address,
                                                 api_keys::ResolvedApiKey key, std::optional<std::string> query) {
  std::function<http::Response(const PipelineCall&)> stand_in;
  {
    std::lock_guard lock(stand_in_mutex);
    stand_in = stand_in_slot();
  }
  if (!stand_in) {
    co_return http::Response::json(
        501, util::Json{{"error", {{"code", "not_implemented"}, {"message", "model requests are not served yet"}}}});
  }
  // Aggregate initialisation goes by position, so this order must match the fields of
  // PipelineCall.
  PipelineCall call{std::move(state),          std::move(headers), std::move(body), std::move(endpoint),
                    client_protocol,           std::move(client_address), std::move(key), std::move(query)};
  co_return stand_in(call);
}

}  // namespace proxy_pipeline
