// Golden fixtures of the stream transformer: every upstream stream in fixtures/<mode>/ is
// translated whole and compared byte for byte with its .out file; then fed split at every byte
// offset, and one byte at a time through the incremental UTF-8 decoder the relays use, each
// giving the same bytes; a second finish adds nothing.
#include <gtest/gtest.h>

#include "core/stream/transformer.h"
#include "stream_fixture.h"
#include "core/util/text.h"

namespace {

using stream::CrossProtocolStreamTransformer;

struct ModeCase {
  const char* folder;
  ApiProtocol client;
  ApiProtocol upstream;
};

void PrintTo(const ModeCase& mode, std::ostream* os) { *os << mode.folder; }

constexpr ModeCase kModes[] = {
    {"chat_to_anthropic", ApiProtocol::Anthropic, ApiProtocol::OpenAiChat},
    {"anthropic_to_chat", ApiProtocol::OpenAiChat, ApiProtocol::Anthropic},
    {"responses_to_anthropic", ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses},
    {"anthropic_to_responses", ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic},
};

CrossProtocolStreamTransformer make(const ModeCase& mode) {
  auto created = CrossProtocolStreamTransformer::create(mode.client, mode.upstream, "client-model",
                                                       stream_test::fixed_stamps());
  EXPECT_TRUE(created.has_value());
  return std::move(created).value();
}

// Feeds the pieces, then finish; returns everything written as it came out.
std::string run(const ModeCase& mode, const std::vector<std::string_view>& pieces) {
  auto transformer = make(mode);
  std::string out;
  for (std::string_view piece : pieces) out += stream_test::join(transformer.push(piece));
  out += stream_test::join(transformer.finish());
  return out;
}

class TransformerGolden : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TransformerGolden, FixturesMatchWholeSplitAndBytewise) {
  const ModeCase& mode = GetParam();
  auto inputs = stream_test::fixture_inputs(mode.folder);
  ASSERT_FALSE(inputs.empty()) << mode.folder;
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.filename().string());
    const std::string text = stream_test::read_file(input);

    const std::string whole = run(mode, {text});
    auto golden = input;
    golden.replace_extension(".out");
    std::string diff = stream_test::check_golden(golden, whole);
    EXPECT_TRUE(diff.empty()) << diff;

    std::string_view view(text);
    for (size_t cut = 1; cut < text.size(); ++cut) {
      std::string split = run(mode, {view.substr(0, cut), view.substr(cut)});
      if (split != whole) {
        ADD_FAILURE() << "split at byte " << cut << " differs:\n" << split;
        break;
      }
    }

    // One byte at a time, through the relay's incremental UTF-8 decoder: a character cut
    // between two network chunks must reach the client whole.
    auto transformer = make(mode);
    util::Utf8StreamDecoder decoder;
    std::string bytewise;
    for (char byte : text) {
      bytewise += stream_test::join(transformer.push(decoder.decode(std::string_view(&byte, 1))));
    }
    bytewise += stream_test::join(transformer.push(decoder.finish()));
    bytewise += stream_test::join(transformer.finish());
    EXPECT_EQ(bytewise, whole);
    EXPECT_TRUE(transformer.finish().empty()) << "a second finish must add nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TransformerGolden, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.folder); });

}  // namespace
