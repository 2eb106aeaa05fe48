// Shared converter helpers.
#include "convert/common.h"

#include "util/text.h"

namespace convert {

// Trimming comes first, so a text made only of whitespace counts as blank just like an empty one.
bool is_blank(std::string_view text) noexcept { return util::trim(text).empty(); }

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  size_t size = 0;
  // Counts a separator for every text, one more than the loop below writes, so the reservation is
  // an upper bound: "a" and "b" with a one-byte separator reserve 4 bytes and use 3.
  for (const auto& t : texts) size += t.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out.append(separator);
    out.append(texts[i]);
  }
  return out;
}

std::string compact_json_text(const util::Json& value, std::string_view fallback) {
  std::string text = util::dump_json(value);
  // dump_json gives an empty text only when writing failed (no JSON value serialises to "").
  if (text.empty()) return std::string(fallback);
  return text;
}

std::string compact_json_text_or(const util::Json* value, std::string_view fallback) {
  if (value == nullptr) return std::string(fallback);
  return compact_json_text(*value, fallback);
}

std::optional<int64_t> as_count(const util::Json& value) { return util::as_i64(value); }

int64_t count_or_zero(const util::Json& object, std::string_view key) {
  return util::get_i64(object, key).value_or(0);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position without moving `at`, and the loop would never
  // end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    // The search goes on after the match in the source text, so inserted text is never scanned
    // again and replacing "a" with "aa" still ends.
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

const util::Json& empty_object() {
  // Static, because callers receive a reference that must outlive the call.
  static const util::Json kEmpty = util::Json::object();
  return kEmpty;
}

// The result may point into `object`, so it must not be kept longer than that value.
const util::Json& member_or_empty_object(const util::Json& object, std::string_view key) {
  const util::Json* m = util::member(object, key);
  return m ? *m : empty_object();
}

void copy_if_present(const util::Json& from, util::Json& to, std::string_view key,
                     std::string_view as) {
  if (const util::Json* m = util::member(from, key)) to[std::string(as)] = *m;
}

util::Json member_or(const util::Json& object, std::string_view key, util::Json fallback) {
  const util::Json* m = util::member(object, key);
  return m ? *m : std::move(fallback);
}

}  // namespace convert
