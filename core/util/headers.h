// A header list that core code can read and build without knowing the HTTP layer: names in
// lower case, order kept, a name may repeat. The server copies request headers into one and
// sends upstream headers from one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  HeaderMap() = default;
  HeaderMap(std::initializer_list<Entry> entries);

  // Adds a value after the others; the name is lower-cased.
  void append(std::string_view name, std::string value);
  // Replaces every value of the name by this one (added at the end).
  void set(std::string_view name, std::string value);
  // Room for this many values without growing.
  void reserve(std::size_t entries);
  // Removes every value of the name; returns whether there was one.
  bool erase(std::string_view name);

  // The first / last value of a name (case-insensitive), or nullptr.
  [[nodiscard]] const std::string* first(std::string_view name) const noexcept;
  [[nodiscard]] const std::string* last(std::string_view name) const noexcept;
  [[nodiscard]] bool contains(std::string_view name) const noexcept { return first(name) != nullptr; }

  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] size_t size() const noexcept { return entries_.size(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  bool operator==(const HeaderMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// A raw header value as clean text: absent when any byte is neither a tab nor visible ASCII
// (32-126), else trimmed of spaces and tabs, absent when nothing is left.
std::optional<std::string_view> clean_header_value(std::string_view raw) noexcept;

// The first value of a header, cleaned as above; absent when the header is missing.
std::optional<std::string_view> header_value(const HeaderMap& headers, std::string_view name) noexcept;

// True for a valid HTTP header name (an RFC 9110 token).
bool is_header_token(std::string_view name) noexcept;

// True for a header value that may be sent: no byte 0-8, 10-31 or 127 (tab and bytes above
// 127 are allowed).
bool is_sendable_header_value(std::string_view value) noexcept;

}  // namespace util
