// Every converter and shared helper fed 1,000 seeded random or mutated JSON values: none may
// throw, crash (the suite runs under the sanitizers) or produce output that cannot be written.
// Seeds for mutation are the fixture inputs, so most values are near-misses of real bodies.
#include <gtest/gtest.h>

#include <functional>

#include "convert/content.h"
#include "convert/errors.h"
#include "convert/responses.h"
#include "convert/tools.h"
#include "golden.h"
#include "random_json.h"
#include "util/json.h"

namespace {

using util::Json;

struct FuzzTarget {
  const char* name;
  std::function<Json(const Json&)> run;
};

Json opt(std::optional<Json> v) { return v ? std::move(*v) : Json("<nothing>"); }
Json opt(std::optional<std::string> v) { return v ? Json(std::move(*v)) : Json("<nothing>"); }

// Add a row here for every new converter.
const std::vector<FuzzTarget>& fuzz_targets() {
  static const std::vector<FuzzTarget> targets = {
      {"anthropic_error_to_openai", convert::anthropic_error_to_openai},
      {"openai_error_to_anthropic", convert::openai_error_to_anthropic},
      {"extract_text", [](const Json& v) { return Json(convert::extract_text(v)); }},
      {"anthropic_message_content_blocks",
       [](const Json& v) {
         std::string role(util::get_string(v, "role").value_or("user"));
         auto blocks = convert::anthropic_message_content_blocks(v, role);
         return Json(Json::array_t(blocks.begin(), blocks.end()));
       }},
      {"anthropic_source_to_openai",
       [](const Json& v) {
         return Json::array({opt(convert::anthropic_source_to_openai_image_url(v)),
                             opt(convert::anthropic_source_to_openai_file(
                                 v, util::get_string(v, "title")))});
       }},
      {"openai_parts_to_anthropic",
       [](const Json& v) {
         return Json::array({opt(convert::openai_chat_content_part_to_anthropic_block(v)),
                             opt(convert::openai_response_content_part_to_anthropic_block(v)),
                             opt(convert::openai_image_url_to_anthropic_source(v)),
                             opt(convert::openai_file_to_anthropic_document(v))});
       }},
      {"reasoning_texts",
       [](const Json& v) {
         return Json::array(
             {opt(convert::anthropic_reasoning_text(v)), opt(convert::openai_reasoning_text(v))});
       }},
      {"usage",
       [](const Json& v) {
         auto o = convert::openai_cache_usage(v);
         auto a = convert::anthropic_cache_usage(v);
         return Json::array({o.cache_read.value_or(-1), o.cache_creation.value_or(-1),
                             a.prompt_total,
                             convert::openai_response_indicates_context_limit(v)});
       }},
      {"tools",
       [](const Json& v) {
         return Json::array({opt(convert::anthropic_tool_to_openai(v)),
                             opt(convert::openai_tool_to_anthropic(v)),
                             opt(convert::anthropic_tool_choice_to_openai(&v)),
                             opt(convert::openai_tool_choice_to_anthropic(
                                 util::member(v, "tool_choice"),
                                 util::member(v, "parallel_tool_calls"), true)),
                             convert::parse_tool_input_object(util::dump_json(v)),
                             convert::tool_use_arguments_text(v)});
       }},
      {"anthropic_request_to_openai_response", convert::anthropic_request_to_openai_response},
      {"openai_responses_request_to_anthropic", convert::openai_responses_request_to_anthropic},
      {"anthropic_response_to_openai_response",
       [](const Json& v) {
         return convert::anthropic_response_to_openai_response(v, "m", convert::FixedClock(0));
       }},
      {"openai_responses_response_to_anthropic",
       [](const Json& v) { return convert::openai_responses_response_to_anthropic(v, "m"); }},
  };
  return targets;
}

TEST(ConvertFuzz, ThousandSeededValuesThroughEveryConverter) {
  const std::vector<Json> seeds = convert_test::all_fixture_inputs();
  ASSERT_FALSE(seeds.empty());
  convert_test::RandomJson random(20261212);
  for (int i = 0; i < 1000; ++i) {
    const Json input = random.next(seeds);
    for (const auto& target : fuzz_targets()) {
      Json output;
      try {
        output = target.run(input);
      } catch (const std::exception& e) {
        ADD_FAILURE() << target.name << " threw " << e.what() << " on value " << i << ": "
                      << util::dump_json(input);
        continue;
      }
      EXPECT_FALSE(util::dump_json(output).empty()) << target.name << " on value " << i;
    }
  }
}

}  // namespace
