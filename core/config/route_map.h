// Route map: model name or "*" pattern -> route target, kept in insertion order because the
// router tries patterns in that order and takes the first that matches.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {

class RouteMap {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  RouteMap() = default;
  RouteMap(std::initializer_list<Entry> entries);

  // The target stored under exactly `key`, or nullptr.
  [[nodiscard]] const std::string* find(std::string_view key) const noexcept;
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  // Sets `key` to `value`. A key already present keeps its place and takes the new value;
  // a new key goes to the end.
  void insert_or_assign(std::string key, std::string value);
  // Removes `key`; returns whether it was present.
  bool erase(std::string_view key);
  void clear() noexcept { entries_.clear(); }

  [[nodiscard]] size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }
  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }

  // Equal when the same entries stand in the same order.
  bool operator==(const RouteMap&) const = default;

  // Builds a map from entries whose keys are already unique (the reader deduplicates).
  static RouteMap from_unique_entries(std::vector<Entry> entries) noexcept;

 private:
  std::vector<Entry> entries_;
};

}  // namespace config
