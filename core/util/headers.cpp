// Header list operations and the clean-value rule every header reader applies.
#include "core/util/headers.h"

#include <array>

#include "core/util/text.h"

namespace util {

// Goes through append so that these names are lower-cased too; the defaulted operator== compares
// names exactly and relies on that.
HeaderMap::HeaderMap(std::initializer_list<Entry> entries) {
  for (const auto& [name, value] : entries) append(name, value);
}

void HeaderMap::append(std::string_view name, std::string value) {
  entries_.emplace_back(ascii_lower(name), std::move(value));
}

void HeaderMap::reserve(std::size_t entries) { entries_.reserve(entries); }

void HeaderMap::set(std::string_view name, std::string value) {
  // Erasing first means a replaced header moves to the end and does not keep its old place.
  erase(name);
  append(name, std::move(value));
}

bool HeaderMap::erase(std::string_view name) {
  const size_t before = entries_.size();
  // Stored names are already in lower case, but the caller's may not be, hence the comparison
  // without case.
  std::erase_if(entries_, [&](const Entry& entry) { return ascii_iequals(entry.first, name); });
  return entries_.size() != before;
}

// The pointer leads into the list, so adding or removing entries may invalidate it.
const std::string* HeaderMap::first(std::string_view name) const noexcept {
  for (const auto& entry : entries_) {
    if (ascii_iequals(entry.first, name)) return &entry.second;
  }
  return nullptr;
}

const std::string* HeaderMap::last(std::string_view name) const noexcept {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (ascii_iequals(it->first, name)) return &it->second;
  }
  return nullptr;
}

// The result is a view into `raw` and lives no longer than it. The bytes are checked before
// trimming, so one bad byte refuses the whole value; " a b " gives "a b", with the inner space
// kept.
std::optional<std::string_view> clean_header_value(std::string_view raw) noexcept {
  for (unsigned char c : raw) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  size_t begin = raw.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  size_t end = raw.find_last_not_of(" \t");
  return raw.substr(begin, end - begin + 1);
}

std::optional<std::string_view> header_value(const HeaderMap& headers, std::string_view name) noexcept {
  const std::string* raw = headers.first(name);
  if (raw == nullptr) return std::nullopt;
  // Only the first value is considered: if it is unusable, a later one of the same name is not
  // tried.
  return clean_header_value(*raw);
}

namespace {

// The bytes of an RFC 9110 token, looked up once per byte of every header name sent or relayed.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  // Read as unsigned char because the byte is used as a table index.
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

}  // namespace

bool is_header_token(std::string_view name) noexcept {
  // The loop would accept an empty name, which is not a token.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kTokenBytes[c]) return false;
  }
  return true;
}

// Wider than clean_header_value: an empty value and bytes above 127 pass. CR and LF are refused,
// since they would end the header line early.
bool is_sendable_header_value(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

}  // namespace util
