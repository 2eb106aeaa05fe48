// File helpers of the converter golden tests.
#include "golden.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace convert_test {

// Finds fixture files, names their golden files, runs tables of small cases and gathers parsed
// inputs for fuzzing. Paths start at the test kit's `fixtures` folder, and both a folder and a
// single table file are reached through the same join. A golden test lists a folder's inputs and
// derives one golden path per input and converter. A table test passes a map of functions, and the
// cases pick from it by name. Nothing is cached between calls, so each call reads the disk again.
std::filesystem::path fixture_dir(std::string_view sub) { return testkit::fixture_path("fixtures") / std::string(sub); }

std::vector<std::filesystem::path> fixture_inputs(std::string_view sub) {
  return testkit::files_ending(fixture_dir(sub), ".in.json");
}

// The input name must end in `.in.json`, because its last eight characters are cut without a
// check. For example `a.in.json` with suffix `to_chat` gives `a.to_chat.json` in the same folder.
std::filesystem::path golden_path(const std::filesystem::path& input, std::string_view suffix) {
  std::string name = input.filename().string();
  name.resize(name.size() - std::string_view(".in.json").size());
  return input.parent_path() / (name + "." + std::string(suffix) + ".json");
}

size_t expect_case_table(std::string_view file, const std::map<std::string, CaseFn>& fns) {
  const auto path = fixture_dir(file);
  auto table = util::parse_json(read_file(path));
  if (!table || !table->is_array()) {
    ADD_FAILURE() << "unreadable case table " << path;
    // Callers expect a count above zero, so a table that can't be read fails there as well.
    return 0;
  }
  size_t run = 0;
  for (const auto& c : *table) {
    const std::string name(util::get_string(c, "name").value_or("?"));
    const std::string fn(util::get_string(c, "fn").value_or(""));
    auto it = fns.find(fn);
    if (it == fns.end()) {
      ADD_FAILURE() << file << ": case " << name << " names unknown function '" << fn << "'";
      continue;
    }
    const util::Json* input = util::member(c, "in");
    // A case without `in` runs on an empty object. It has a name because `arg` is a reference that
    // must stay valid until the checks end.
    const util::Json empty = util::Json::object();
    const util::Json& arg = input ? *input : empty;
    // A deep copy taken before the call, since comparing `arg` with itself would hide a change.
    const util::Json before = arg;
    std::optional<util::Json> actual = it->second(arg);
    ++run;
    EXPECT_EQ(arg, before) << file << ": " << name << ": the function changed its input";
    const util::Json* expected = util::member(c, "out");
    const bool want_none = util::get_bool(c, "none").value_or(false);
    // `none` is tested first, so a case that has both `none` and `out` is judged by `none` alone.
    if (want_none) {
      // The streamed message is evaluated only when the check fails, which is exactly when
      // `actual` holds a value to dereference.
      EXPECT_FALSE(actual.has_value())
          << file << ": " << name << ": expected nothing, got " << util::dump_json(*actual);
    } else if (expected == nullptr) {
      ADD_FAILURE() << file << ": case " << name << " has neither out nor none";
    } else if (!actual) {
      ADD_FAILURE() << file << ": " << name << ": expected " << util::dump_json(*expected)
                    << ", got nothing";
    } else {
      EXPECT_EQ(util::dump_json(*actual), util::dump_json(*expected)) << file << ": " << name;
    }
  }
  return run;
}

std::vector<util::Json> all_fixture_inputs() {
  std::vector<util::Json> out;
  std::vector<std::filesystem::path> files;
  // With `ec`, a root that can't be opened gives an empty walk instead of an exception.
  std::error_code ec;
  const auto root = testkit::fixture_path("fixtures");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting keeps the seeds in the same order on each run.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    const bool input = name.ends_with(".in.json");
    const bool table = name.ends_with(".cases.json");
    if (!input && !table) continue;
    auto parsed = util::parse_json(read_file(file));
    // Unparsable files are skipped silently here, as this function only collects seeds and reports
    // no failures.
    if (!parsed) continue;
    if (input) {
      out.push_back(std::move(*parsed));
    } else if (parsed->is_array()) {
      for (const auto& c : *parsed) {
        if (const util::Json* in = util::member(c, "in")) out.push_back(*in);
      }
    }
  }
  return out;
}

}  // namespace convert_test
