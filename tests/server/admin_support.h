// Shared helpers of the admin API tests: one request through the real server, the stored
// configuration file, and a gateway whose login is on with a live session.
#pragma once

#include <string>
#include <vector>

#include "server/app_state.h"
#include "core/config/codec.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/test_gateway.h"

namespace admin_test {

inline testkit::FetchResponse call(testkit::TestGateway& gw, const std::string& method, const std::string& path,
                                   std::optional<std::string> body = std::nullopt,
                                   std::vector<std::string> headers = {}) {
  if (body) headers.push_back("Content-Type: application/json");
  return testkit::fetch({.url = gw.url(path), .method = method, .body = std::move(body), .headers = std::move(headers)});
}

inline std::string config_file(testkit::TestGateway& gw) { return testkit::read_file(gw.state().paths->config_path); }

// The file as the configuration in memory would be written.
inline std::string memory_as_file(testkit::TestGateway& gw) {
  auto text = config::to_pretty_json(config_snapshot(gw.state()));
  return text ? *text : std::string("<unwritable>");
}

}  // namespace admin_test
