// Key check, body read, client address and byte counting for the client model routes.
#include "server/proxy/intake.h"

#include <fmt/format.h>

#include <exception>
#include <iterator>
#include <shared_mutex>
#include <utility>

#include "core/api_keys/key_table.h"
#include "http/runtime.h"
#include "core/intake/client_request.h"
#include "core/observability/log_operations.h"
#include "core/util/json_cost.h"
#include "server/proxy/accounting.h"
#include "server/replies.h"
#include "core/util/saturating.h"

namespace road {

namespace {

// The body limit of the live configuration. Read under the shared lock instead of from a
// full snapshot: the limit is the only member needed here, and every request pays this.
std::uint64_t current_body_limit(const AppState& state) {
  std::shared_lock lock(state.config->lock);
  return intake::body_limit(state.config->value->body_limit);
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// What the key check needs, taken from the request before the first wait.
struct KeyLookup {
  // The key table, the log writer and the database path, behind one reference.
  std::shared_ptr<AppStateShared> state;
  std::optional<std::string> key;
  std::string endpoint;
  std::optional<std::string> forwarded_for;
  std::optional<std::string> user_agent;
};

// Resolves from the in-memory key table; a refusal's event is queued to the log writer. Only
// when no table could be loaded does the lookup go to the database, on the blocking pool.
awaitable<http::Extracted<api_keys::ResolvedApiKey>> resolve_key(KeyLookup lookup) {
  auto table = lookup.state->key_table ? lookup.state->key_table->current()
                           : util::Result<std::shared_ptr<const api_keys::KeyTable>>(util::Error("no key table"));
  if (!table) {
    auto resolve = [lookup = std::move(lookup)] {
      return api_keys::resolve_api_key(lookup.state->paths->db_path, lookup.key, lookup.endpoint, lookup.forwarded_for,
                                       lookup.user_agent);
    };
    api_keys::ResolveResult resolved = co_await http::run_blocking(std::move(resolve));
    if (!resolved) co_return replies::key_refusal(resolved.error());
    co_return std::move(resolved).value();
  }
  std::vector<observability::LogOperation> refusal_events;
  auto record = [&refusal_events](events::RecordEventInput event) {
    refusal_events.push_back(observability::event_operation(std::move(event)));
  };
  api_keys::ResolveResult resolved =
      api_keys::resolve_api_key_in(**table, lookup.key, lookup.endpoint, lookup.forwarded_for, lookup.user_agent, record);
  if (!refusal_events.empty()) {
    auto queuing = queue_log_writes(lookup.state->log_writer, std::move(refusal_events));
    co_await std::move(queuing);
  }
  if (!resolved) co_return replies::key_refusal(resolved.error());
  co_return std::move(resolved).value();
}

awaitable<std::optional<http::Response>> refusal_only(awaitable<http::Extracted<api_keys::ResolvedApiKey>> check) {
  auto key = co_await std::move(check);
  if (!key) co_return key.rejection();
  co_return std::nullopt;
}

awaitable<http::Extracted<JsonRequestBody>> read_json_body(http::Request& request, std::uint64_t limit,
                                                           ApiProtocol dialect) {
  auto read = co_await request.read_body(static_cast<std::size_t>(limit));
  if (!read) {
    if (read.error().message.find(http::kLengthLimitExceeded) != std::string::npos) {
      co_return http::body_too_large();
    }
    co_return replies::unreadable_request_body(read.error());
  }
  // Depth-capped: converters and validators recurse over the body, so a deeply nested one
  // is refused here instead of exhausting the stack later.
  auto parsed = util::parse_json(*read);
  if (!parsed) {
    if (util::is_json_too_costly(parsed.error())) co_return replies::costly_json_body(dialect);
    co_return replies::invalid_json_body(parsed.error());
  }
  co_return JsonRequestBody{std::move(*parsed), read->size()};
}

// An IPv4 address as "a.b.c.d", the text the system's own printer gives, without its
// formatted-output machinery: every proxied request from a local client pays this.
std::string dotted_quad(const boost::asio::ip::address_v4& address) {
  std::string text;
  text.reserve(15);
  for (const unsigned char byte : address.to_bytes()) {
    if (!text.empty()) text.push_back('.');
    if (byte >= 100) text.push_back(static_cast<char>('0' + byte / 100));
    if (byte >= 10) text.push_back(static_cast<char>('0' + byte / 10 % 10));
    text.push_back(static_cast<char>('0' + byte % 10));
  }
  return text;
}

}  // namespace

util::HeaderMap copy_headers(const http::Request& request) {
  util::HeaderMap headers;
  headers.reserve(static_cast<std::size_t>(std::distance(request.headers().begin(), request.headers().end())));
  for (const auto& field : request.headers()) {
    headers.append(std::string_view(field.name_string().data(), field.name_string().size()),
                   std::string(field.value().data(), field.value().size()));
  }
  return headers;
}

std::optional<std::string> query_text(const http::Request& request) { return owned(request.query()); }

awaitable<http::Extracted<api_keys::ResolvedApiKey>> authorize_request_with_context(const AppState& state,
                                                                                    const util::HeaderMap& headers,
                                                                                    std::string_view endpoint) {
  return resolve_key(KeyLookup{state.shared(), intake::presented_key(headers),
                               std::string(endpoint),
                               owned(util::header_value(headers, "x-forwarded-for")),
                               owned(util::header_value(headers, "user-agent"))});
}

awaitable<std::optional<http::Response>> authorize_request(const AppState& state, const util::HeaderMap& headers,
                                                           std::string_view endpoint) {
  return refusal_only(authorize_request_with_context(state, headers, endpoint));
}

awaitable<http::Extracted<JsonRequestBody>> read_json_request_with_size(const AppState& state,
                                                                        http::Request& request,
                                                                        ApiProtocol dialect) {
  return read_json_body(request, current_body_limit(state), dialect);
}

std::optional<std::string> extract_client_ip(const util::HeaderMap& headers,
                                             const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
  // The forwarding headers win over the peer, which is then printed only when needed.
  if (auto forwarded = intake::extract_client_ip(headers, std::nullopt)) return forwarded;
  if (!peer) return std::nullopt;
  const boost::asio::ip::address address = peer->address();
  if (address.is_v4()) return dotted_quad(address.to_v4());
  try {
    return address.to_string();
  } catch (const std::exception&) {
    // An address the system cannot print leaves the request without one.
    return std::nullopt;
  }
}

void increment_network_bytes(Guarded<CountMap>& map, std::string_view endpoint, std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(map.mutex);
  auto it = map.map.find(endpoint);
  if (it == map.map.end()) {
    map.map.emplace(std::string(endpoint), bytes);
  } else {
    it->second = util::sat_add(it->second, bytes);
  }
}

void count_ingress(const AppState& state, std::string_view endpoint, std::uint64_t bytes) {
  state.network_ingress_bytes->fetch_add(bytes, std::memory_order_relaxed);
  increment_network_bytes(*state.network_ingress_by_endpoint, endpoint, bytes);
}

NetworkByteRecorder::NetworkByteRecorder(const AppState& state, std::string endpoint)
    : state_(state.shared()), endpoint_(std::move(endpoint)) {}

void NetworkByteRecorder::record(std::uint64_t bytes) const {
  state_->network_egress_bytes->fetch_add(bytes, std::memory_order_relaxed);
  increment_network_bytes(*state_->network_egress_by_endpoint, endpoint_, bytes);
}

http::Response json_response_with_network(const AppState& state, std::string_view endpoint, unsigned status,
                                          const util::Json& value) {
  std::string body = util::dump_json(value);
  // dump_json gives an empty text only when serialising itself failed.
  if (body.empty()) body = replies::kSerializationFailedBody;
  state.network_egress_bytes->fetch_add(body.size(), std::memory_order_relaxed);
  increment_network_bytes(*state.network_egress_by_endpoint, endpoint, body.size());
  http::Response response;
  response.status = status;
  response.headers.set(http::Field::content_type, "application/json");
  response.body = std::move(body);
  return response;
}

}  // namespace road
