// Route map: a small vector of entries; lookups are linear because maps hold a handful of
// routes and the router walks them in order anyway.
#include "core/config/route_map.h"

#include <algorithm>

namespace config {

RouteMap::RouteMap(std::initializer_list<Entry> entries) {
  for (const auto& entry : entries) insert_or_assign(entry.first, entry.second);
}

const std::string* RouteMap::find(std::string_view key) const noexcept {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

void RouteMap::insert_or_assign(std::string key, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool RouteMap::erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return entry.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

RouteMap RouteMap::from_unique_entries(std::vector<Entry> entries) noexcept {
  RouteMap map;
  map.entries_ = std::move(entries);
  return map;
}

}  // namespace config
