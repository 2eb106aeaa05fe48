// The gateway-key routes through the real server: listing, creation, the settings change's
// typing, the wildcard key's rules, reveal, deletion, and the client address of the records.
#include <gtest/gtest.h>

#include "admin_support.h"
#include "core/api_keys/store.h"
#include "core/events/event_log.h"

namespace {

using admin_test::call;
using testkit::TestGateway;

// The object keys of a JSON object text, in the order written.
std::vector<std::string> keys_of(const std::string& text) {
  // The ordered parse keeps the keys as written. Text that is not a JSON object records a failure
  // and yields an empty list, so the caller's comparison fails too and nothing is dereferenced.
  auto value = util::parse_ordered_json(text);
  EXPECT_TRUE(value && value->is_object()) << text;
  std::vector<std::string> keys;
  if (value && value->is_object()) {
    for (auto it = value->begin(); it != value->end(); ++it) keys.push_back(it.key());
  }
  return keys;
}

// Follows one key from creation through listing and reveal to deletion, and checks at each stage
// that the wildcard key, present from the start, is treated differently.
TEST(AdminKeys, CreateListRevealDelete) {
  TestGateway gw;
  auto listed = call(gw, "GET", "/api/keys");
  ASSERT_EQ(listed.status, 200);
  auto list = util::parse_ordered_json(listed.body);
  ASSERT_TRUE(list && list->is_array() && list->size() == 1) << listed.body;
  EXPECT_EQ((*list)[0]["isWildcard"], true);
  EXPECT_TRUE((*list)[0]["maskedKey"].is_null());  // the key list's own rule: no mask for the wildcard key
  EXPECT_EQ(keys_of((*list)[0].dump()),
            (std::vector<std::string>{"allowedEndpoints", "createdAt", "description", "enabled", "id", "isWildcard",
                                      "lastUsedAt", "maskedKey", "maxConcurrency", "name", "requestCount",
                                      "totalInputTokens", "totalOutputTokens"}));
  // Used later to show that this key stays first in the list and can be neither revealed nor
  // deleted.
  const int64_t wildcard = (*list)[0]["id"].get<int64_t>();

  // The name is checked first: a null name together with maxConcurrency -1 is answered with the
  // name error alone. A blank name counts as missing, and 101 characters is one over the limit.
  // The last reply needs the raw string delimiter x because its text contains a parenthesis
  // followed by a quote.
  const std::pair<std::string, std::string> refusals[] = {
      {"{}", R"({"error":"Name is required"})"},
      {R"({"name": null, "maxConcurrency": -1})", R"({"error":"Name is required"})"},
      {R"({"name": "   "})", R"({"error":"Name is required"})"},
      {R"({"name": "k", "allowedEndpoints": ["a", " "]})",
       R"({"error":"allowedEndpoints must not contain empty endpoint IDs"})"},
      {R"({"name": "k", "maxConcurrency": -1})", R"({"error":"maxConcurrency must be a non-negative integer"})"},
      {R"({"name": ")" + std::string(101, 'n') + R"("})", R"x({"error":"Name too long (max 100 characters)"})x"},
  };
  for (const auto& [body, reply] : refusals) {
    auto res = call(gw, "POST", "/api/keys", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, reply) << body;
  }
  // A wrong number type is refused while the body is being read, with 422 and plain text, unlike
  // the 400 and JSON error of the value checks above. Column 33 is where 2.5 begins in this body.
  auto typed = call(gw, "POST", "/api/keys", std::string(R"({"name": "k", "maxConcurrency": 2.5})"));
  EXPECT_EQ(typed.status, 422);
  EXPECT_EQ(typed.body,
            "Failed to deserialize the JSON body into the target type: maxConcurrency: invalid type: floating point "
            "`2.5`, expected i64 at line 1 column 33");

  // The endpoint list is trimmed and then stripped of duplicates: "openai" and " openai " become
  // one entry, so two of the three remain in the listing below. A maxConcurrency of 0 is accepted
  // and kept as 0.
  auto created = call(gw, "POST", "/api/keys",
                      std::string(R"({"name": "Laptop", "allowedEndpoints": ["openai", " openai ", "anthropic"], "maxConcurrency": 0})"));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(keys_of(created.body), (std::vector<std::string>{"createdAt", "description", "id", "key", "name"}));
  auto key = util::parse_json(created.body);
  ASSERT_TRUE(key);
  EXPECT_TRUE((*key)["description"].is_null());
  const int64_t id = (*key)["id"].get<int64_t>();
  // The whole key text, kept to work out the expected mask and to compare with the reveal reply.
  const std::string text = (*key)["key"].get<std::string>();
  EXPECT_TRUE(text.starts_with("sk-qora-"));

  // The same fields are accepted as an array, by position: name, description, allowed endpoints,
  // maxConcurrency. The blank description is stored as null, and so is the empty endpoint list, as
  // the listing shows.
  auto array_form = call(gw, "POST", "/api/keys", std::string(R"(["Desk", "  ", [], null])"));
  ASSERT_EQ(array_form.status, 200) << array_form.body;
  EXPECT_NE(array_form.body.find(R"("description":null)"), std::string::npos);

  auto after = util::parse_json(call(gw, "GET", "/api/keys").body);
  ASSERT_TRUE(after && after->size() == 3);
  EXPECT_EQ((*after)[0]["id"], wildcard);
  // Picks the two new keys by name, so the test relies only on the wildcard key being first and
  // not on the order of the other two.
  const util::Json& desk = (*after)[1]["name"] == "Desk" ? (*after)[1] : (*after)[2];
  const util::Json& laptop = (*after)[1]["name"] == "Desk" ? (*after)[2] : (*after)[1];
  EXPECT_TRUE(desk["allowedEndpoints"].is_null());
  EXPECT_EQ(laptop["allowedEndpoints"], (util::Json{"openai", "anthropic"}));
  EXPECT_EQ(laptop["maxConcurrency"], 0);
  // The mask is the first six characters, four stars and the last four characters, so here it
  // begins "sk-qor****".
  EXPECT_EQ(laptop["maskedKey"], text.substr(0, 6) + "****" + text.substr(text.size() - 4));

  EXPECT_EQ(call(gw, "GET", "/api/keys/" + std::to_string(id) + "/reveal").body, R"({"key":")" + text + R"("})");
  // The wildcard key and an unknown id get the same 404 reply.
  for (int64_t missing : {wildcard, int64_t{987654}}) {
    auto res = call(gw, "GET", "/api/keys/" + std::to_string(missing) + "/reveal");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"error":"API key not found or cannot be revealed"})");
  }

  auto wildcard_delete = call(gw, "DELETE", "/api/keys/" + std::to_string(wildcard));
  EXPECT_EQ(wildcard_delete.status, 403);
  EXPECT_EQ(wildcard_delete.body, R"({"error":"Cannot delete wildcard key"})");
  EXPECT_EQ(call(gw, "DELETE", "/api/keys/" + std::to_string(id)).body, R"({"success":true})");
  // Deleting is not repeatable: the second call finds no key and answers 404 instead of success.
  auto again = call(gw, "DELETE", "/api/keys/" + std::to_string(id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"API key not found"})");
}

TEST(AdminKeys, PatchTypingAndWildcardRules) {
  TestGateway gw;
  auto created = util::parse_json(call(gw, "POST", "/api/keys", std::string(R"({"name": "k"})")).body);
  ASSERT_TRUE(created);
  const std::string key = "/api/keys/" + std::to_string((*created)["id"].get<int64_t>());
  auto list = util::parse_json(call(gw, "GET", "/api/keys").body);
  // Relies on the wildcard key being listed first, even though another key already exists.
  const std::string wildcard = "/api/keys/" + std::to_string((*list)[0]["id"].get<int64_t>());

  struct Case {
    std::string path, body;
    long status;
    std::string error;  // empty: {"success":true}
  };
  // The cases run in order on the same two keys, so accepted changes add up. 5.0 and 1e3 are whole
  // but written as floating point, and get the range error, as does 18446744073709551615, which
  // exceeds a signed 64-bit integer; 2.5 gets the integer error. For the wildcard key, naming
  // allowedEndpoints at all is refused, even with null.
  const Case cases[] = {
      {key, "[]", 400, "Invalid request body"},
      {key, R"("x")", 400, "Invalid request body"},
      {key, R"({"enabled": null})", 400, "enabled must be a boolean"},
      {key, R"({"enabled": "true"})", 400, "enabled must be a boolean"},
      {key, R"({"allowedEndpoints": [1]})", 400, "allowedEndpoints must be an array of strings or null"},
      {key, R"({"maxConcurrency": 5.0})", 400, "maxConcurrency is out of the accepted range"},
      {key, R"({"maxConcurrency": 1e3})", 400, "maxConcurrency is out of the accepted range"},
      {key, R"({"maxConcurrency": 18446744073709551615})", 400, "maxConcurrency is out of the accepted range"},
      {key, R"({"maxConcurrency": 2.5})", 400, "maxConcurrency must be an integer"},
      {key, R"({"maxConcurrency": "5"})", 400, "maxConcurrency must be a number or null"},
      {key, R"({"maxConcurrency": -5})", 400, "maxConcurrency must be a non-negative integer"},
      {key, R"({"other": 1})", 400, "At least one of enabled, allowedEndpoints or maxConcurrency is required"},
      {key, R"({"allowedEndpoints": [" "]})", 400, "allowedEndpoints must not contain empty endpoint IDs"},
      {"/api/keys/987654", R"({"enabled": true})", 404, "API key not found"},
      {key, R"({"maxConcurrency": 5, "allowedEndpoints": ["openai"]})", 200, ""},
      {key, R"({"allowedEndpoints": []})", 200, ""},
      {wildcard, R"({"enabled": false, "allowedEndpoints": null})", 403,
       "Cannot set endpoint restrictions on wildcard key"},
      {wildcard, R"({"allowedEndpoints": []})", 403, "Cannot set endpoint restrictions on wildcard key"},
      {wildcard, R"({"maxConcurrency": 3})", 200, ""},
  };
  for (const auto& c : cases) {
    auto res = call(gw, "PATCH", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(res.body, c.error.empty() ? R"({"success":true})" : R"({"error":")" + c.error + "\"}")
        << c.path << " " << c.body;
  }
  auto after = util::parse_json(call(gw, "GET", "/api/keys").body);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0]["enabled"], true);  // the refused patch changed nothing
  EXPECT_EQ((*after)[0]["maxConcurrency"], 3);
  // Set together with ["openai"] and still 5 after the next patch, which named only
  // allowedEndpoints: fields left out of a patch keep their value.
  EXPECT_EQ((*after)[1]["maxConcurrency"], 5);
  // The empty list lifted the earlier restriction to "openai" and is stored as null, meaning the
  // same as no list.
  EXPECT_TRUE((*after)[1]["allowedEndpoints"].is_null());
}

TEST(AdminKeys, ForwardedForIsRecordedWhole) {
  TestGateway gw;
  // The spaces around the value are dropped, but the list is recorded with both addresses and not
  // cut down to the first.
  const std::string forwarded = "X-Forwarded-For:  10.0.0.1, 10.0.0.2 ";
  auto created = util::parse_json(call(gw, "POST", "/api/keys", std::string(R"({"name": "k"})"), {forwarded}).body);
  ASSERT_TRUE(created);
  const std::string path = "/api/keys/" + std::to_string((*created)["id"].get<int64_t>());
  EXPECT_EQ(call(gw, "PATCH", path, std::string(R"({"enabled": false})"), {forwarded}).status, 200);
  EXPECT_EQ(call(gw, "DELETE", path, std::nullopt, {forwarded}).status, 200);
  // Sent without the header, so its records hold no address; this is the "none" entry in both
  // lists below.
  auto unaddressed = util::parse_json(call(gw, "POST", "/api/keys", std::string(R"({"name": "plain"})")).body);
  ASSERT_TRUE(unaddressed);

  auto db = api_keys::open_db(gw.state().paths->db_path);
  ASSERT_TRUE(db);
  auto rows = (*db)->prepare("SELECT operation, ip_address FROM api_key_audit_logs ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> audit;
  // A step yields false once the rows are used up, which ends the loop. A null address is written
  // as "none" so that it can be told from a recorded one.
  while (*rows->step()) {
    auto address = rows->column_opt_text(1);
    audit.push_back(*rows->column_text(0) + "=" + address->value_or("none"));
  }
  // Oldest first, following ORDER BY id. Switching a key off through a patch is logged as
  // "disable", not as a general update.
  EXPECT_EQ(audit, (std::vector<std::string>{"create=10.0.0.1, 10.0.0.2", "disable=10.0.0.1, 10.0.0.2",
                                             "delete=10.0.0.1, 10.0.0.2", "create=none"}));
  auto events = events::list_events(gw.state().paths->db_path, 10, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(events);
  std::vector<std::string> recorded;
  for (const auto& event : events->events) recorded.push_back(event.type + "=" + event.ip_address.value_or("none"));
  // The same four actions in reverse, because the event list is newest first: the creation without
  // an address, made last, leads.
  EXPECT_EQ(recorded, (std::vector<std::string>{"api_key_created=none", "api_key_deleted=10.0.0.1, 10.0.0.2",
                                                "api_key_disabled=10.0.0.1, 10.0.0.2",
                                                "api_key_created=10.0.0.1, 10.0.0.2"}));
}

}  // namespace
