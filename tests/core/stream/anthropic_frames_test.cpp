// The Anthropic frames written in place must be byte for byte what the generic JSON writer
// writes for the same objects: clients and stored streams see no difference between the two.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/stream/anthropic_frames.h"
#include "core/stream/sse.h"
#include "core/util/json.h"

namespace {

using util::Json;

// The one frame a builder wrote.
template <typename Build>
std::string written(Build build) {
  // An earlier frame is completed first, so the builder has to append to a buffer that already
  // holds text. Exactly two frames must come out, which shows that it ended its own frame once and
  // left the earlier boundary alone. Otherwise the empty result makes the caller's comparison fail
  // as well.
  stream::SseFrames frames;
  frames.text() = "earlier frame\n\n";
  frames.end_frame();
  build(frames);
  const auto split = frames.split();
  EXPECT_EQ(split.size(), 2u);
  return split.size() == 2 ? split[1] : std::string();
}

// Builds an expected object from key and value pairs. If a key were repeated, the later value
// would win.
Json object(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

// The reference side of each comparison: the type goes into the object and is also passed on as
// the event's name. The event is taken by value, so adding the type does not touch the caller's
// object.
std::string tree_event(std::string_view type, Json event) {
  event["type"] = type;
  return stream::anthropic_event(type, std::move(event));
}

TEST(AnthropicFrames, WrittenInPlaceAsTheJsonWriterWouldWriteThem) {
  // JSON requires escapes for quotes, backslashes and characters below 0x20, but not for a slash
  // or 0x7f. The NUL is added as a char because a literal converted from a C string would end at
  // it. In the last text 0xff can never occur in UTF-8, and 0xc3 starts a sequence that the
  // following space breaks off.
  const std::string texts[] = {
      "",
      "msg_01XFDUDYJgAACzvnptvVoYEL",
      "quote \" backslash \\ slash /",
      std::string("controls \b\f\n\r\t \x01\x1f \x7f") + '\0' + "end",
      "世界 é 😀 \u2028",
      "bad \xff\xc3 utf8",
  };
  // The largest value, 18446744073709551615, has 20 digits and does not fit a signed 64-bit
  // integer, so a builder that went through one would print something else.
  const std::uint64_t indexes[] = {0, 7, std::numeric_limits<std::uint64_t>::max()};
  for (const auto& text : texts) {
    // Prints the text escaped, so control characters and broken bytes stay readable in a failure.
    SCOPED_TRACE(::testing::PrintToString(text));
    const Json usage0 = object({{"input_tokens", 0}, {"output_tokens", 0}});
    // The builder is given only the id and the model, so the role, the null stop fields and the
    // zero usage are its own constants. The id and the model differ, which would expose swapped
    // arguments.
    EXPECT_EQ(written([&](auto& f) { stream::frames::message_start(f, text, "model " + text); }),
              tree_event("message_start", object({{"message", object({{"content", Json::array()},
                                                                        {"id", text},
                                                                        {"model", "model " + text},
                                                                        {"role", "assistant"},
                                                                        {"stop_reason", nullptr},
                                                                        {"stop_sequence", nullptr},
                                                                        {"type", "message"},
                                                                        {"usage", usage0}})}})));
    for (const auto index : indexes) {
      SCOPED_TRACE(index);
      // input starts as an empty object, not a string.
      EXPECT_EQ(written([&](auto& f) { stream::frames::tool_block_start(f, index, text, text + " name"); }),
                tree_event("content_block_start",
                           object({{"content_block", object({{"id", text},
                                                             {"input", Json::object()},
                                                             {"name", text + " name"},
                                                             {"type", "tool_use"}})},
                                   {"index", index}})));
      EXPECT_EQ(written([&](auto& f) { stream::frames::text_block_start(f, index); }),
                tree_event("content_block_start",
                           object({{"content_block", object({{"text", ""}, {"type", "text"}})}, {"index", index}})));
      EXPECT_EQ(written([&](auto& f) { stream::frames::thinking_block_start(f, index); }),
                tree_event("content_block_start",
                           object({{"content_block", object({{"thinking", ""}, {"type", "thinking"}})},
                                   {"index", index}})));
      EXPECT_EQ(written([&](auto& f) { stream::frames::block_stop(f, index); }),
                tree_event("content_block_stop", object({{"index", index}})));
      // The four delta frames share one shape and differ in the type and in the key that holds the
      // text. For example, input_json_delta carries it under "partial_json".
      const auto delta = [&](const char* type, const char* key) {
        return tree_event("content_block_delta",
                          object({{"delta", object({{key, text}, {"type", type}})}, {"index", index}}));
      };
      EXPECT_EQ(written([&](auto& f) { stream::frames::text_delta(f, index, text); }), delta("text_delta", "text"));
      EXPECT_EQ(written([&](auto& f) { stream::frames::thinking_delta(f, index, text); }),
                delta("thinking_delta", "thinking"));
      // The fragment is written as a JSON string and escaped like any other text, so it need not
      // be valid JSON itself.
      EXPECT_EQ(written([&](auto& f) { stream::frames::input_json_delta(f, index, text); }),
                delta("input_json_delta", "partial_json"));
      EXPECT_EQ(written([&](auto& f) { stream::frames::signature_delta(f, index, text); }),
                delta("signature_delta", "signature"));
    }
  }
  // The usage is passed in as a finished object, so the builder must write the members it is
  // given, two or four, and not a fixed pair.
  const Json usages[] = {
      object({{"input_tokens", 1532}, {"output_tokens", 996}}),
      object({{"cache_creation_input_tokens", 5},
              {"cache_read_input_tokens", 1024},
              {"input_tokens", 12},
              {"output_tokens", 0}}),
  };
  for (const char* stop_reason : {"end_turn", "tool_use", "max_tokens", "refusal"}) {
    for (const auto& usage : usages) {
      EXPECT_EQ(written([&](auto& f) { stream::frames::message_delta(f, stop_reason, usage); }),
                tree_event("message_delta",
                           object({{"delta", object({{"stop_reason", stop_reason}, {"stop_sequence", nullptr}})},
                                   {"usage", usage}})));
    }
  }
  // The type that tree_event adds is the only member of this frame.
  EXPECT_EQ(written([](auto& f) { stream::frames::message_stop(f); }), tree_event("message_stop", Json::object()));
}

}  // namespace
