// Golden fixtures of the converters: each folder under fixtures/ holds inputs named
// <case>.in.json and, for every converter run on that folder, the expected output
// <case>.<converter>.json, pretty-printed with two spaces and compared byte for byte.
#pragma once

#include "support/golden_file.h"
#include "support/files.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/convert/clock.h"
#include "core/util/json.h"

namespace convert_test {

// The fixed clocks the conversions here run with, so that their outputs are the same bytes on
// every run: one for most cases, one for the Responses replies.
inline const convert::FixedClock kClock(1765500000);
inline const convert::FixedClock kResponsesClock(1765540800);

std::filesystem::path fixture_dir(std::string_view sub);
using testkit::read_file;
// Inputs (*.in.json) of a fixture folder, sorted by name.
std::vector<std::filesystem::path> fixture_inputs(std::string_view sub);
// The golden file of `input` for the converter `suffix`.
std::filesystem::path golden_path(const std::filesystem::path& input, std::string_view suffix);

using testkit::check_golden;

// Tables of small cases: a fixture file holding an array of objects with `name`, `fn` (which
// function of the table runs the case), `in` (the argument) and either `out` (the expected
// result) or `"none": true` (the function must give nothing). Results are compared as compact
// serialised text, so key order, number forms and types must match exactly.
using CaseFn = std::function<std::optional<util::Json>(const util::Json& input)>;
// Runs every case of `file` (relative to fixtures/) and reports each mismatch as a test failure.
// A case whose `fn` is missing from `fns` fails too. Returns the number of cases run.
size_t expect_case_table(std::string_view file, const std::map<std::string, CaseFn>& fns);

// Every *.in.json input under fixtures/ and every `in` of every case table, parsed: seeds for
// the fuzz test.
std::vector<util::Json> all_fixture_inputs();

}  // namespace convert_test
