// Writing stored records as JSON: an optional field becomes its value or null, never left out.
#pragma once

#include <optional>

namespace storage {

// `J` is the JSON type (ordered or not); a value type of a record is turned by J's own rules.
template <typename J, typename T>
J json_or_null(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}

}  // namespace storage
