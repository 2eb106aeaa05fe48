// Every converter against its golden fixtures: each input file of a folder goes through each
// converter listed for that folder, and the pretty-printed result must equal the golden file
// byte for byte (keys ascending, so the text is the exact serialisation a client receives).
#include <gtest/gtest.h>

#include <functional>

#include "core/convert/chat.h"
#include "core/convert/clock.h"
#include "core/convert/errors.h"
#include "core/convert/responses.h"
#include "golden.h"
#include "core/util/json.h"

namespace {

using Converter = std::function<util::Json(const util::Json&)>;

// Runs a table of converters over folders of fixture files and compares the printed results with
// stored text. Each row names a folder, a suffix and a callable, and becomes one parameterised
// test. The folder selects the inputs, while the suffix selects the golden file beside each input.
// Rows may share a folder, as `messages_request` does for `to_chat` and `to_responses`, but the
// pair must be unique because it forms both the golden path and the test name.
struct GoldenCase {
  const char* folder;
  const char* suffix;
  Converter convert;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `GoldenCase`. Without it a failing row would be shown as raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.folder << "." << c.suffix; }

using convert_test::kClock;

const GoldenCase kCases[] = {
    {"error_body", "to_openai", convert::anthropic_error_to_openai},
    {"error_body", "to_anthropic", convert::openai_error_to_anthropic},
    {"messages_request", "to_chat", convert::anthropic_request_to_openai_chat},
    {"chat_request", "to_messages", convert::openai_chat_request_to_anthropic},
    {"messages_reply", "to_chat",
     [](const util::Json& reply) {
       // The lambda pins the model name and the clock, which aren't in the fixture, so that the
       // callable takes one argument.
       return convert::anthropic_response_to_openai_chat(reply, "claude-sonnet-4-5", kClock);
     }},
    {"chat_reply", "to_messages",
     [](const util::Json& reply) {
       return convert::openai_chat_response_to_anthropic(reply, "gpt-4.1");
     }},
    {"messages_request", "to_responses", convert::anthropic_request_to_openai_response},
    {"messages_reply", "to_responses",
     [](const util::Json& reply) {
       return convert::anthropic_response_to_openai_response(reply, "gpt-5", kClock);
     }},
    {"messages_to_responses", "to_responses", convert::anthropic_request_to_openai_response},
    {"responses_to_messages", "to_messages", convert::openai_responses_request_to_anthropic},
    {"messages_reply_to_responses", "to_responses",
     [](const util::Json& reply) {
       // This folder uses the same clock as its edge-case table in responses_test.cpp. Switching
       // to `kClock` would change the time written to the reply.
       return convert::anthropic_response_to_openai_response(reply, "gpt-5", convert_test::kResponsesClock);
     }},
    {"responses_reply_to_messages", "to_messages",
     [](const util::Json& reply) {
       return convert::openai_responses_response_to_anthropic(reply, "claude-sonnet-4");
     }},
};

class ConvertGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ConvertGolden, OutputMatchesGoldenText) {
  const GoldenCase& c = GetParam();
  auto inputs = convert_test::fixture_inputs(c.folder);
  // Without this check a missing or empty folder would pass, as the loop would compare nothing.
  ASSERT_FALSE(inputs.empty()) << c.folder;
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.filename().string());
    auto parsed = util::parse_json(convert_test::read_file(input));
    // A fatal failure leaves the whole test, so later inputs of this row are not run.
    ASSERT_TRUE(parsed.has_value()) << "unreadable fixture";
    const util::Json before = *parsed;
    // The printer's text gets a final newline because the golden comparison covers the whole file,
    // its last line end included.
    const std::string actual = util::dump_json_pretty(c.convert(*parsed)) + "\n";
    std::string diff = convert_test::check_golden(convert_test::golden_path(input, c.suffix), actual);
    EXPECT_TRUE(diff.empty()) << diff;
    EXPECT_EQ(*parsed, before) << "the converter changed its input";
  }
}

INSTANTIATE_TEST_SUITE_P(All, ConvertGolden, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so new
                           // folders and suffixes must keep to them. The first row becomes
                           // `error_body_to_openai`.
                           return std::string(info.param.folder) + "_" + info.param.suffix;
                         });

}  // namespace
