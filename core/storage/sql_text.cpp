// SQL text builders.
#include "core/storage/sql_text.h"

#include <fmt/format.h>

namespace storage {

// Compares before adding, so the test itself cannot overflow: with rhs 5, an lhs above maximum
// minus 5 yields the maximum.
std::string saturating_sum_sql(std::string_view lhs, std::string_view rhs) {
  return fmt::format(
      "CASE WHEN {1} > 0 AND {0} > 9223372036854775807 - {1} THEN 9223372036854775807 "
      "WHEN {1} < 0 AND {0} < -9223372036854775808 - {1} THEN -9223372036854775808 "
      "ELSE {0} + {1} END",
      lhs, rhs);
}

}  // namespace storage
