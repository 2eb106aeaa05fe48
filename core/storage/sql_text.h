// Small builders of SQL text shared by the storage modules.
#pragma once

#include <string>
#include <string_view>

namespace storage {

// A SQL expression for `lhs + rhs` on 64-bit integers that sticks at the largest or smallest
// value instead of overflowing (SQLite would otherwise turn the sum into an inexact REAL).
// NULL operands give NULL, as `+` does.
std::string saturating_sum_sql(std::string_view lhs, std::string_view rhs);

}  // namespace storage
