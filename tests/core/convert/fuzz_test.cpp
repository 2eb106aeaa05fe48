// Every converter and shared helper fed 1,000 seeded random or mutated JSON values: none may
// throw, crash (the suite runs under the sanitizers) or produce output that cannot be written.
// Seeds for mutation are the fixture inputs, so most values are near-misses of real bodies.
#include <gtest/gtest.h>

#include <functional>

#include "core/convert/chat.h"
#include "core/convert/content.h"
#include "core/convert/errors.h"
#include "core/convert/responses.h"
#include "core/convert/tools.h"
#include "golden.h"
#include "support/random_json.h"
#include "core/util/json.h"

namespace {

using util::Json;

// Sends JSON values through a table of targets, each wrapping a converter or a group of related
// helpers as a function from Json to Json. run_all_targets gives one value to each row in turn,
// turns an exception into a test failure, checks that the output can be written and then applies
// the row's shape check if it has one. One test feeds it seeded random and mutated values, the
// other values nested as deep as the JSON reader accepts. The shape checks hold for any input, so
// they test only what a converter promises even for nonsense.
struct FuzzTarget {
  const char* name;
  // One signature for all rows; helpers that return optionals, structs or lists are wrapped in
  // lambdas that pack their results into a Json.
  std::function<Json(const Json&)> run;
  // Optional shape check of every output: an empty text when it holds, else what is wrong.
  std::function<std::string(const Json&)> check = nullptr;
};

// Request converters always give an object with a `messages` array and never a `model`.
std::string request_shape(const Json& out) {
  if (!out.is_object()) return "not an object";
  if (util::get_array(out, "messages") == nullptr) return "no messages array";
  if (util::has_member(out, "model")) return "wrote model";
  return {};
}

std::string chat_reply_shape(const Json& out) {
  const Json* choices = util::get_array(out, "choices");
  // The null test has to come first, as size() is called through the pointer. Even an input with
  // no usable content must give one choice.
  if (choices == nullptr || choices->size() != 1) return "not exactly one choice";
  if (!util::get_string(out, "id")) return "no string id";
  return {};
}

std::string messages_reply_shape(const Json& out) {
  // Only the array's presence is required; it may be empty.
  if (util::get_array(out, "content") == nullptr) return "no content array";
  if (!util::get_string(out, "stop_reason")) return "no stop reason";
  if (!util::get_string(out, "id")) return "no string id";
  return {};
}

// A Responses request always has an `input` array and never a `model`.
std::string responses_request_shape(const Json& out) {
  if (!out.is_object()) return "not an object";
  if (util::get_array(out, "input") == nullptr) return "no input array";
  if (util::has_member(out, "model")) return "wrote model";
  return {};
}

// A Responses reply made here holds exactly one output message, "out_1".
// Every output item is one a Responses client knows, with a string id of its kind's prefix.
std::string responses_reply_shape(const Json& out) {
  const Json* output = util::get_array(out, "output");
  if (output == nullptr) return "no output array";
  // An empty output array passes, since the loop then has nothing to refuse.
  for (const Json& item : *output) {
    auto type = util::get_string(item, "type").value_or("");
    // A missing or non-string type has become "" by now and falls through to the empty prefix,
    // like a type not listed here.
    std::string_view prefix = type == "message"            ? "msg_"
                              : type == "function_call"    ? "fc_"
                              : type == "custom_tool_call" ? "ctc_"
                              : type == "reasoning"        ? "rs_"
                                                           : "";
    // Must come before the id check: each string starts with an empty prefix, so an unknown type
    // would otherwise pass. A missing id reads as "" and fails the next line.
    if (prefix.empty()) return "output item of unknown type";
    if (!util::get_string(item, "id").value_or("").starts_with(prefix)) return "item id without its prefix";
  }
  if (!util::get_string(out, "id")) return "no string id";
  if (!util::get_string(out, "status")) return "no status";
  return {};
}

// Turns an empty optional into a marker text, so that a helper which declines a value still gives
// something to put in the result array and write out.
Json opt(std::optional<Json> v) { return v ? std::move(*v) : Json("<nothing>"); }
Json opt(std::optional<std::string> v) { return v ? Json(std::move(*v)) : Json("<nothing>"); }

using convert_test::kClock;

// Add a row here for every new converter.
const std::vector<FuzzTarget>& fuzz_targets() {
  // Built on the first call and reused for all later values. Rows without a check are tested only
  // for throwing and for output that can be written.
  static const std::vector<FuzzTarget> targets = {
      {"anthropic_request_to_openai_chat", convert::anthropic_request_to_openai_chat,
       request_shape},
      {"openai_chat_request_to_anthropic", convert::openai_chat_request_to_anthropic,
       request_shape},
      {"anthropic_response_to_openai_chat",
       [](const Json& v) { return convert::anthropic_response_to_openai_chat(v, "m", kClock); },
       chat_reply_shape},
      {"openai_chat_response_to_anthropic",
       [](const Json& v) { return convert::openai_chat_response_to_anthropic(v, "m"); },
       messages_reply_shape},
      {"anthropic_error_to_openai", convert::anthropic_error_to_openai},
      {"openai_error_to_anthropic", convert::openai_error_to_anthropic},
      {"extract_text", [](const Json& v) { return Json(convert::extract_text(v)); }},
      {"anthropic_message_content_block_view",
       [](const Json& v) {
         // The value's own role is used when it has one, so mutated role names reach the helper as
         // well.
         std::string role(util::get_string(v, "role").value_or("user"));
         auto blocks = convert::anthropic_message_content_block_view(v, role);
         return Json(Json::array_t(blocks.begin(), blocks.end()));
       }},
      {"anthropic_source_to_openai",
       [](const Json& v) {
         // Both helpers get the same value and their results go into one array, so a single write
         // covers both.
         return Json::array({opt(convert::anthropic_source_to_openai_image_url(v)),
                             opt(convert::anthropic_source_to_openai_file(
                                 v, util::get_string(v, "title")))});
       }},
      {"openai_parts_to_anthropic",
       [](const Json& v) {
         // Each helper sees the value whatever kind of part it is, so an image part also goes to
         // the file helper, which must cope with it without throwing.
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
         // An absent count is written as -1, which keeps it apart from a real count of 0.
         return Json::array({o.cache_read.value_or(-1), o.cache_creation.value_or(-1),
                             a.prompt_total,
                             convert::openai_response_indicates_context_limit(v)});
       }},
      {"tools",
       [](const Json& v) {
         // The two tool choice helpers are fed differently: the first takes the whole value as the
         // choice, the second takes two members looked up in it. parse_tool_input_object wants
         // text, so the value is written out first; that text is valid JSON but may hold an array
         // or a number instead of an object.
         return Json::array({opt(convert::anthropic_tool_to_openai(v)),
                             opt(convert::openai_tool_to_anthropic(v)),
                             opt(convert::anthropic_tool_choice_to_openai(&v)),
                             opt(convert::openai_tool_choice_to_anthropic(
                                 util::member(v, "tool_choice"),
                                 util::member(v, "parallel_tool_calls"), true)),
                             convert::parse_tool_input_object(util::dump_json(v)),
                             convert::tool_use_arguments_text(v)});
       }},
      {"anthropic_request_to_openai_response", convert::anthropic_request_to_openai_response,
       responses_request_shape},
      {"openai_responses_request_to_anthropic", convert::openai_responses_request_to_anthropic,
       request_shape},
      {"anthropic_response_to_openai_response",
       [](const Json& v) { return convert::anthropic_response_to_openai_response(v, "m", kClock); },
       responses_reply_shape},
      {"openai_responses_response_to_anthropic",
       [](const Json& v) { return convert::openai_responses_response_to_anthropic(v, "m"); },
       messages_reply_shape},
  };
  return targets;
}

void run_all_targets(const Json& input, const std::string& label) {
  for (const auto& target : fuzz_targets()) {
    Json output;
    try {
      output = target.run(input);
    } catch (const std::exception& e) {
      // Recorded without stopping, so the remaining targets still run on this value. The continue
      // skips the checks below, which would otherwise judge the null that output started as.
      ADD_FAILURE() << target.name << " threw " << e.what() << " on " << label << ": "
                    << util::dump_json(input);
      continue;
    }
    // No JSON value has an empty text, even null gives four characters, so an empty result means
    // the output could not be written.
    EXPECT_FALSE(util::dump_json(output).empty()) << target.name << " on " << label;
    if (target.check) {
      std::string wrong = target.check(output);
      EXPECT_TRUE(wrong.empty()) << target.name << " on " << label << ": " << wrong << "\n"
                                 << util::dump_json(input);
    }
  }
}

TEST(ConvertFuzz, ThousandSeededValuesThroughEveryConverter) {
  const std::vector<Json> seeds = convert_test::all_fixture_inputs();
  // Without fixture inputs there would be no real bodies to mutate, and the run would say little
  // about near-misses.
  ASSERT_FALSE(seeds.empty());
  // The fixed seed makes a failure repeatable: "value 37" is the same input on the next run while
  // the fixtures stay the same. One generator serves the whole loop, so starting the loop at 37
  // would not reproduce it.
  testkit::RandomJson random(20261212);
  for (int i = 0; i < 1000; ++i) {
    run_all_targets(random.next(seeds), "value " + std::to_string(i));
  }
}

// The deepest nesting the JSON reader lets in, in the members the converters descend into.
TEST(ConvertFuzz, DeepestAcceptedNestingIsHandled) {
  // The openers add one, one and three levels per repeat.
  for (const char* open : {R"({"content":)", "[", R"({"messages":[{"role":"user","content":)"}) {
    std::string text;
    int depth = 0;
    // Repeats the opener while another whole copy still fits. With three levels a copy and a limit
    // of 100, say, it stops at 99 after 33 copies, so the text never goes over the limit but may
    // end up to two levels short.
    while (depth + util::json_nesting_depth(open) <= util::kMaxJsonDepth) {
      text += open;
      depth += util::json_nesting_depth(open);
    }
    std::string close;
    // Closers are put in front, so the bracket opened last is closed first: "{", "[", "{" builds
    // "}", then "]}", then "}]}". Looking at single characters is enough because no opener has a
    // bracket inside a string.
    for (char c : text) {
      if (c == '{') close.insert(close.begin(), '}');
      if (c == '[') close.insert(close.begin(), ']');
    }
    // Innermost value: a text, so the walk reaches the bottom.
    auto parsed = util::parse_json(text + R"("deep")" + close);
    // A refusal here means the nesting built above is over the reader's limit; it ends the test,
    // as parsed is dereferenced next.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    run_all_targets(*parsed, std::string("nesting of ") + open);
  }
}

}  // namespace
