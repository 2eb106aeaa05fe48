// Gateway-key request bodies: the creation record's typing and the settings change's rules.
#include <gtest/gtest.h>

#include "core/admin/key_requests.h"
#include "core/config/source_json.h"

namespace {

// "message" of a refused patch, or the patch as "enabled|endpoints|limit" with "-" for not
// given and "null" for cleared.
std::string patch(const std::string& json) {
  auto value = util::parse_json(json);
  EXPECT_TRUE(value) << json;
  auto r = admin::parse_key_patch(*value);
  if (!r) return r.error();
  // The endpoint list and the limit are doubly optional: the outer level says whether the member
  // was sent, the inner one whether it holds a value or null. Testing the outer level first keeps
  // "leave unchanged" apart from "clear".
  const auto& p = *r;
  std::string out = p.enabled ? (*p.enabled ? "true" : "false") : "-";
  out += "|";
  // An empty list prints nothing between the bars, so "-||-" is a list with no endpoints, while
  // "null" is a cleared one and "-" one not sent.
  if (!p.allowed_endpoints) out += "-";
  else if (!*p.allowed_endpoints) out += "null";
  else for (const auto& e : **p.allowed_endpoints) out += "[" + e + "]";
  out += "|";
  if (!p.max_concurrency) out += "-";
  else out += *p.max_concurrency ? std::to_string(**p.max_concurrency) : "null";
  return out;
}

TEST(KeyPatch, TypesEachMemberAsWritten) {
  // Endpoint names are kept as sent, neither trimmed nor merged. A limit may go up to
  // 9223372036854775807, the largest signed 64-bit value; one more is out of range. Numbers
  // written as floating point are never accepted: a whole one such as 5.0, 1e3 or -1.0 gets the
  // range message, 2.5 the integer message. The message about negative numbers is for integers
  // such as -5.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "Invalid request body"},
      {R"("x")", "Invalid request body"},
      {"5", "Invalid request body"},
      {"{}", "-|-|-"},
      {R"({"other": 1})", "-|-|-"},
      {R"({"enabled": null})", "enabled must be a boolean"},
      {R"({"enabled": "true"})", "enabled must be a boolean"},
      {R"({"enabled": false, "allowedEndpoints": null, "maxConcurrency": null})", "false|null|null"},
      {R"({"allowedEndpoints": [" a ", "a"]})", "-|[ a ][a]|-"},
      {R"({"allowedEndpoints": []})", "-||-"},
      {R"({"allowedEndpoints": [1]})", "allowedEndpoints must be an array of strings or null"},
      {R"({"allowedEndpoints": "a"})", "allowedEndpoints must be an array of strings or null"},
      {R"({"maxConcurrency": 5})", "-|-|5"},
      {R"({"maxConcurrency": 0})", "-|-|0"},
      {R"({"maxConcurrency": 9223372036854775807})", "-|-|9223372036854775807"},
      {R"({"maxConcurrency": 9223372036854775808})", "maxConcurrency is out of the accepted range"},
      {R"({"maxConcurrency": 18446744073709551615})", "maxConcurrency is out of the accepted range"},
      {R"({"maxConcurrency": 5.0})", "maxConcurrency is out of the accepted range"},
      {R"({"maxConcurrency": 1e3})", "maxConcurrency is out of the accepted range"},
      {R"({"maxConcurrency": -1.0})", "maxConcurrency is out of the accepted range"},
      {R"({"maxConcurrency": 2.5})", "maxConcurrency must be an integer"},
      {R"({"maxConcurrency": -5})", "maxConcurrency must be a non-negative integer"},
      {R"({"maxConcurrency": "5"})", "maxConcurrency must be a number or null"},
      {R"({"maxConcurrency": true})", "maxConcurrency must be a number or null"},
      // Members are checked in order: enabled first.
      {R"({"maxConcurrency": "x", "enabled": 1})", "enabled must be a boolean"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(patch(json), expected) << json;
}

// The status depends on the whole message text, so rewording one of these messages would change
// the reply. "API key not found: x" shows that a matching start is not enough; whatever is not
// recognised gives 400.
TEST(KeyPatch, StatusByExactMessage) {
  EXPECT_EQ(admin::key_change_failure_status("API key not found"), 404u);
  EXPECT_EQ(admin::key_change_failure_status("Cannot set endpoint restrictions on wildcard key"), 403u);
  EXPECT_EQ(admin::key_change_failure_status("Cannot delete wildcard key"), 403u);
  EXPECT_EQ(admin::key_change_failure_status("API key not found: x"), 400u);
  EXPECT_EQ(admin::key_change_failure_status("database is locked"), 400u);
}

TEST(CreateApiKeyBody, ReadsByNameOrPosition) {
  auto read = [](const std::string& json) -> std::string {
    auto root = config::parse_source_json(json);
    EXPECT_TRUE(root) << json;
    auto r = admin::read_create_api_key_body(*root, json);
    // The syntax flag selects the status: 400 for a syntax fault, 422 for a body of the wrong
    // shape or type.
    if (!r) return (r.error().syntax ? "400 " : "422 ") + r.error().message;
    const auto& b = *r;
    return b.name.value_or("-") + "|" + b.description.value_or("-") + "|" +
           (b.allowed_endpoints ? std::to_string(b.allowed_endpoints->size()) : "-") + "|" +
           (b.max_concurrency ? std::to_string(*b.max_concurrency) : "-");
  };
  // Here -1 is read without complaint, though a settings patch refuses negative limits; the record
  // checks only that the number fits its type.
  EXPECT_EQ(read(R"({"name": "n", "description": null, "maxConcurrency": -1})"), "n|-|-|-1");
  EXPECT_EQ(read(R"(["n", "d", ["a"], 3])"), "n|d|1|3");
  EXPECT_EQ(read(R"([null, null, null, null])"), "-|-|-|-");
  // A positional body must have all four elements, with null for those not given. Too few is a
  // shape fault (422), too many a syntax fault (400) placed at the first extra element: the 4 in
  // the next case is character 22.
  EXPECT_EQ(read(R"(["n", "d", ["a"]])"),
            "422 invalid length 3, expected struct CreateApiKeyBody with 4 elements at line 1 column 1");
  EXPECT_EQ(read(R"(["n", "d", ["a"], 3, 4])"), "400 invalid length 5, expected fewer elements in array at line 1 column 22");
  EXPECT_EQ(read(R"({"maxConcurrency": 2.5})"),
            "422 maxConcurrency: invalid type: floating point `2.5`, expected i64 at line 1 column 20");
  // One above the signed 64-bit maximum is reported as an invalid value, while 2.5 above is an
  // invalid type.
  EXPECT_EQ(read(R"({"maxConcurrency": 9223372036854775808})"),
            "422 maxConcurrency: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 20");
  EXPECT_EQ(read(R"({"name": 5})"), "422 name: invalid type: integer `5`, expected a string at line 1 column 10");
  EXPECT_EQ(read(R"({"allowedEndpoints": ["a", 1]})"),
            "422 allowedEndpoints[1]: invalid type: integer `1`, expected a string at line 1 column 28");
  EXPECT_EQ(read(R"({"name": "a", "name": "b"})"), "422 duplicate field `name` at line 1 column 15");
}

}  // namespace
