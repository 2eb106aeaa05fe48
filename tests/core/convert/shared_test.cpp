// The content and tool helpers every dialect pair shares, run over tables of cases: each
// table row names the helper, its argument and the exact expected result (or nothing).
#include <gtest/gtest.h>

#include "core/convert/content.h"
#include "core/convert/responses.h"
#include "core/convert/tools.h"
#include "golden.h"
#include "core/util/json.h"

namespace {

using convert_test::CaseFn;
using Form = convert::OpenAiToolForm;
using util::Json;

// Adapts the shared conversion helpers to one signature, JSON in and optional JSON out, so that
// table files can call them by name. Two maps hold the adapters, one for content and one for
// tools, and each is handed to the table runner by its own test. An adapter unpacks the arguments
// from the case's `in` and turns the helper's result back into JSON, with an empty optional
// standing for a case that expects nothing. A last test checks in C++ what a table can't express:
// whose memory a block view refers to.
std::optional<Json> as_json(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return Json(std::move(*text));
}

// The map is built on the first call and then shared. Its keys are the `fn` values used in the
// table file, so renaming one means editing the matching cases too.
const std::map<std::string, CaseFn>& content_fns() {
  static const std::map<std::string, CaseFn> fns = {
      {"extract_text", [](const Json& in) { return Json(convert::extract_text(in)); }},
      {"anthropic_message_content_block_view",
       [](const Json& in) {
         std::string role(util::get_string(in, "role").value_or("user"));
         // The case must carry `message`: `in` is const, so indexing can't add a missing key. The
         // view may borrow from `in`, which outlives it here.
         auto blocks = convert::anthropic_message_content_block_view(in["message"], role);
         // Copies the viewed blocks into a plain array, so the result no longer depends on the
         // view.
         return Json(Json::array_t(blocks.begin(), blocks.end()));
       }},
      {"anthropic_source_to_openai_image_url",
       [](const Json& in) { return as_json(convert::anthropic_source_to_openai_image_url(in)); }},
      {"anthropic_source_to_openai_file",
       [](const Json& in) {
         return convert::anthropic_source_to_openai_file(in["source"],
                                                         util::get_string(in, "filename"));
       }},
      {"openai_image_url_to_anthropic_source", convert::openai_image_url_to_anthropic_source},
      {"openai_file_to_anthropic_document", convert::openai_file_to_anthropic_document},
      {"openai_chat_content_part_to_anthropic_block",
       convert::openai_chat_content_part_to_anthropic_block},
      {"openai_response_content_part_to_anthropic_block",
       convert::openai_response_content_part_to_anthropic_block},
      {"anthropic_reasoning_text",
       [](const Json& in) { return as_json(convert::anthropic_reasoning_text(in)); }},
      {"openai_reasoning_text",
       [](const Json& in) { return as_json(convert::openai_reasoning_text(in)); }},
      {"openai_cache_usage",
       [](const Json& in) {
         auto usage = convert::openai_cache_usage(in);
         Json out = Json::object();
         // Only counts that are present are written, which lets a case tell an absent count from a
         // zero. A read count of 5 with no creation count gives `{"cache_read":5}`.
         if (usage.cache_read) out["cache_read"] = *usage.cache_read;
         if (usage.cache_creation) out["cache_creation"] = *usage.cache_creation;
         return out;
       }},
      {"anthropic_cache_usage",
       [](const Json& in) {
         auto usage = convert::anthropic_cache_usage(in);
         // Here all four fields are written, zeros included, so each expected result must list
         // them all.
         return Json{{"input", usage.input},
                     {"cache_read", usage.cache_read},
                     {"cache_creation", usage.cache_creation},
                     {"prompt_total", usage.prompt_total}};
       }},
      {"openai_response_indicates_context_limit",
       [](const Json& in) { return Json(convert::openai_response_indicates_context_limit(in)); }},
  };
  return fns;
}

const std::map<std::string, CaseFn>& tool_fns() {
  static const std::map<std::string, CaseFn> fns = {
      {"anthropic_tool_to_openai",
       [](const Json& in) { return convert::anthropic_tool_to_openai(in); }},
      {"anthropic_tool_to_openai_flat",
       [](const Json& in) { return convert::anthropic_tool_to_openai(in, Form::flat); }},
      {"anthropic_tools_to_openai",
       [](const Json& in) {
         // `map_tools` gets a one-argument callable, since the converter itself can also take a
         // tool form.
         return convert::map_tools(&in, [](const Json& t) {
           return convert::anthropic_tool_to_openai(t);
         });
       }},
      {"openai_tool_to_anthropic", convert::openai_tool_to_anthropic},
      {"openai_tools_to_anthropic",
       [](const Json& in) { return convert::map_tools(&in, convert::openai_tool_to_anthropic); }},
      {"responses_custom_tool_names",
       [](const Json& in) {
         auto names = convert::responses_custom_tool_names(in);
         return Json(names);
       }},
      {"anthropic_tool_choice_to_openai",
       [](const Json& in) {
         // `util::member` gives a null pointer when the case has no `tool_choice`, so a table can
         // also cover an absent choice.
         return convert::anthropic_tool_choice_to_openai(util::member(in, "tool_choice"));
       }},
      {"anthropic_tool_choice_to_openai_flat",
       [](const Json& in) {
         return convert::anthropic_tool_choice_to_openai(util::member(in, "tool_choice"),
                                                         Form::flat);
       }},
      {"openai_tool_choice_to_anthropic",
       [](const Json& in) {
         // `has_tools` is a plain flag in the case, standing in for a tool list, and counts as
         // false when left out.
         return convert::openai_tool_choice_to_anthropic(
             util::member(in, "tool_choice"), util::member(in, "parallel_tool_calls"),
             util::get_bool(in, "has_tools").value_or(false));
       }},
      {"openai_flat_tool_choice_to_anthropic",
       [](const Json& in) {
         // The flat variant differs from the entry above only in the form argument, so the same
         // `in` can be run through both.
         return convert::openai_tool_choice_to_anthropic(
             util::member(in, "tool_choice"), util::member(in, "parallel_tool_calls"),
             util::get_bool(in, "has_tools").value_or(false), Form::flat);
       }},
      {"parse_tool_input_object",
       [](const Json& in) {
         // When `in` yields no string, the helper is given empty text instead.
         return convert::parse_tool_input_object(util::as_string(in).value_or(""));
       }},
      {"tool_use_arguments_text",
       [](const Json& in) { return Json(convert::tool_use_arguments_text(in)); }},
  };
  return fns;
}

TEST(SharedContent, CaseTable) {
  // The runner returns 0 for an unreadable or empty table, so the count check stops an empty table
  // from passing.
  EXPECT_GT(convert_test::expect_case_table("shared/content.cases.json", content_fns()), 0u);
}

TEST(SharedTools, CaseTable) {
  EXPECT_GT(convert_test::expect_case_table("shared/tools.cases.json", tool_fns()), 0u);
}

// The borrowed block list must see the message's own array, not a copy, and an owned block
// must survive the view being moved.
TEST(SharedContent, BlockViewBorrowsArraysAndOwnsMadeBlocks) {
  const Json message = {{"content", Json::array({{{"type", "text"}, {"text", "x"}}})}};
  auto view = convert::anthropic_message_content_block_view(message, "user");
  ASSERT_EQ(view.size(), 1u);
  // Compares addresses, not values, since an equal copy would pass a value comparison. `message`
  // has to outlive `view` for the same reason.
  EXPECT_EQ(&*view.begin(), &message["content"][0]);

  // The message is a temporary that is gone after this statement, so the block built from the
  // string `hi` must be owned by the view.
  auto made = convert::anthropic_message_content_block_view(Json{{"content", "hi"}}, "assistant");
  // If the view kept a pointer into its own old storage, reading through `moved` would show it.
  auto moved = std::move(made);
  ASSERT_EQ(moved.size(), 1u);
  // The role shapes the made block: text from `assistant` becomes `output_text`.
  EXPECT_EQ(util::dump_json(*moved.begin()), R"({"text":"hi","type":"output_text"})");
}

}  // namespace
