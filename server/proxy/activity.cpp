// Activity counters of in-flight proxied requests and the per-key concurrency limit.
#include "server/proxy/activity.h"

#include <mutex>
#include <utility>

namespace road {

namespace {

// `key`'s entry of `map`, created empty when there is none; one walk down the tree either way.
template <class Map, class Key>
typename Map::mapped_type& entry_for(Map& map, const Key& key) {
  // `lower_bound` gives the first entry not less than `key`, so it is the entry sought unless
  // `key` sorts before it. With keys 3 and 7, asking for 7 stops at 7 and returns its value;
  // asking for 5 also stops at 7, but 5 < 7, so a new entry is needed.
  auto it = map.lower_bound(key);
  if (it == map.end() || map.key_comp()(key, it->first)) {
    // The position found is the place just before which the new key belongs, so the hint saves a
    // second search. The value starts empty: 0 for a count, no entries for an inner map.
    it = map.emplace_hint(it, typename Map::key_type(key), typename Map::mapped_type{});
  }
  return it->second;
}

// Map updates. An entry exists only while its count is at least 1, an inner map only while
// it holds an entry. Each takes only its own map's lock.
template <class Map, class Key>
void increment_active_entry(Guarded<Map>& map, const Key& key) {
  std::lock_guard lock(map.mutex);
  // A new entry starts at 0 and becomes 1 before the lock is released, so no other holder of the
  // lock sees a zero count.
  ++entry_for(map.map, key);
}

template <class Map, class Key>
void decrement_active_entry(Guarded<Map>& map, const Key& key) {
  std::lock_guard lock(map.mutex);
  auto it = map.map.find(key);
  // A key without an entry is left alone, so the unsigned count cannot wrap below zero.
  if (it == map.map.end()) return;
  // The last holder removes the entry instead of leaving a 0: a count of 2 becomes 1, a count of 1
  // disappears.
  if (it->second <= 1) {
    map.map.erase(it);
  } else {
    --it->second;
  }
}

void increment_active_entry_for_endpoint(Guarded<NestedCountMap>& map, std::string_view endpoint,
                                         std::string_view key) {
  std::lock_guard lock(map.mutex);
  // The inner call finds or creates the endpoint's map, the outer one the key's count in it. Both
  // run under the one lock, so the inner map is never seen empty.
  ++entry_for(entry_for(map.map, endpoint), key);
}

void decrement_active_entry_for_endpoint(Guarded<NestedCountMap>& map, std::string_view endpoint,
                                         std::string_view key) {
  std::lock_guard lock(map.mutex);
  auto inner = map.map.find(endpoint);
  if (inner == map.map.end()) return;
  auto it = inner->second.find(key);
  if (it != inner->second.end()) {
    if (it->second <= 1) {
      inner->second.erase(it);
    } else {
      --it->second;
    }
  }
  // This must come after the last use of `inner`, which the erase invalidates.
  if (inner->second.empty()) map.map.erase(inner);
}

}  // namespace

RequestActivityGuard::RequestActivityGuard(const AppState& state, std::string endpoint,
                                           std::optional<std::string> client_address,
                                           std::optional<std::string> session_id,
                                           std::optional<std::int64_t> api_key_id)
    : api_key_id_(api_key_id), endpoint_(std::move(endpoint)), client_address_(std::move(client_address)),
      session_id_(std::move(session_id)) {
  // `hold` has to come first: the counting below reaches the maps through `state_`.
  hold(state);
  count_request();
  if (api_key_id_) increment_active_entry(*state_->active_requests_by_api_key, *api_key_id_);
}

RequestActivityGuard::RequestActivityGuard(const AppState& state, std::string endpoint,
                                           std::optional<std::string> client_address,
                                           std::optional<std::string> session_id,
                                           std::optional<std::int64_t> api_key_id, KeyAlreadyCounted)
    : api_key_id_(api_key_id), endpoint_(std::move(endpoint)), client_address_(std::move(client_address)),
      session_id_(std::move(session_id)) {
  hold(state);
  count_request();
}

util::Result<RequestActivityGuard, ConcurrencyRefusal> RequestActivityGuard::try_new_with_concurrency_check(
    const AppState& state, std::string endpoint, std::optional<std::string> client_address,
    std::optional<std::string> session_id, std::optional<std::int64_t> api_key_id,
    std::optional<std::int64_t> key_limit) {
  // Without an effective limit the public constructor does all the counting, the key included when
  // there is one. Past this test the limit is at least 1, so its cast to unsigned below keeps its
  // value.
  if (!api_key_id || !key_limit || *key_limit < 1) {
    return RequestActivityGuard(state, std::move(endpoint), std::move(client_address), std::move(session_id),
                                api_key_id);
  }
  {
    auto& keys = *state.active_requests_by_api_key;
    // The lock ends with this block, before the guard is built, so it is not held while the other
    // maps' locks are taken.
    std::lock_guard lock(keys.mutex);
    auto it = keys.map.lower_bound(*api_key_id);
    const bool counted = it != keys.map.end() && it->first == *api_key_id;
    const std::uint64_t current = counted ? it->second : 0;
    // With a limit of 2, requests finding 0 or 1 in flight pass and one finding 2 is refused with
    // `current` = 2. Nothing has been counted by then, so a refusal has nothing to give back.
    if (current >= static_cast<std::uint64_t>(*key_limit)) return ConcurrencyRefusal{current};
    if (counted) {
      ++it->second;
    } else {
      keys.map.emplace_hint(it, *api_key_id, 1);
    }
  }
  // The tag only skips the key's increment. The guard still stores the key, so `release` gives
  // back the place taken above.
  return RequestActivityGuard(state, std::move(endpoint), std::move(client_address), std::move(session_id),
                              api_key_id, KeyAlreadyCounted{});
}

RequestActivityGuard::RequestActivityGuard(RequestActivityGuard&& other) noexcept
    : api_key_id_(std::move(other.api_key_id_)), endpoint_(std::move(other.endpoint_)),
      client_address_(std::move(other.client_address_)), session_id_(std::move(other.session_id_)),
      state_(std::move(other.state_)), held_(std::exchange(other.held_, false)) {}

RequestActivityGuard& RequestActivityGuard::operator=(RequestActivityGuard&& other) noexcept {
  if (this != &other) {
    // The counts held so far are given back first, because `release` needs the old endpoint,
    // address, session, key and state that the next lines overwrite.
    release();
    api_key_id_ = std::move(other.api_key_id_);
    endpoint_ = std::move(other.endpoint_);
    client_address_ = std::move(other.client_address_);
    session_id_ = std::move(other.session_id_);
    state_ = std::move(other.state_);
    // Ownership of the counts moves with the flag: the source's destructor then finds false and
    // does nothing, even though its moved-from optionals may still hold values.
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

RequestActivityGuard::~RequestActivityGuard() { release(); }

void RequestActivityGuard::hold(const AppState& state) { state_ = state.shared(); }

// Steps 1-4 of counting; the key is counted by the caller (with or without the limit check).
void RequestActivityGuard::count_request() {
  const AppStateShared& s = *state_;
  s.active_requests->fetch_add(1, std::memory_order_relaxed);
  increment_active_entry(*s.active_requests_by_endpoint, std::string_view(endpoint_));
  // Each address is counted overall and again under its endpoint. Two requests from one address
  // make one entry with count 2, so a map's size is the number of distinct addresses in flight.
  if (client_address_) {
    increment_active_entry(*s.active_client_addresses, std::string_view(*client_address_));
    increment_active_entry_for_endpoint(*s.active_client_addresses_by_endpoint, endpoint_, *client_address_);
  }
  if (session_id_) {
    increment_active_entry(*s.active_client_sessions, std::string_view(*session_id_));
    increment_active_entry_for_endpoint(*s.active_client_sessions_by_endpoint, endpoint_, *session_id_);
  }
  held_ = true;
}

void RequestActivityGuard::release() noexcept {
  // Clearing the flag while reading it makes a repeated call, or a call on a moved-from guard,
  // return before touching `state_`, which a move leaves null.
  if (!std::exchange(held_, false)) return;
  const AppStateShared& s = *state_;
  decrement_active_entry(*s.active_requests_by_endpoint, std::string_view(endpoint_));
  if (client_address_) {
    decrement_active_entry(*s.active_client_addresses, std::string_view(*client_address_));
    decrement_active_entry_for_endpoint(*s.active_client_addresses_by_endpoint, endpoint_, *client_address_);
  }
  if (session_id_) {
    decrement_active_entry(*s.active_client_sessions, std::string_view(*session_id_));
    decrement_active_entry_for_endpoint(*s.active_client_sessions_by_endpoint, endpoint_, *session_id_);
  }
  // Both ways of building a guard end here with the key counted once, so one decrement fits
  // either.
  if (api_key_id_) decrement_active_entry(*s.active_requests_by_api_key, *api_key_id_);
  // The total goes last (it went first when counting): whoever reads no request in flight
  // finds none left in the per-endpoint, per-client and per-key counts either.
  s.active_requests->fetch_sub(1, std::memory_order_release);
}

}  // namespace road
