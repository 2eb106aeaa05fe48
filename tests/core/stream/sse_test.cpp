// Event boundaries, data payloads, whole-stream reading and the framing of written events.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

#include "core/stream/sse.h"
#include "core/util/json.h"
#include "core/util/text.h"

namespace {

using stream::SseBoundary;

// The rule in its plainest form: the earliest of the two delimiters.
std::optional<SseBoundary> naive_boundary(std::string_view text) {
  size_t lf = text.find("\n\n");
  size_t crlf = text.find("\r\n\r\n");
  if (lf == std::string_view::npos && crlf == std::string_view::npos) return std::nullopt;
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
    return SseBoundary{crlf, 4};
  }
  return SseBoundary{lf, 2};
}

TEST(SseBoundary, EarliestDelimiterWins) {
  struct Case {
    std::string_view text;
    std::optional<SseBoundary> expected;
  };
  const Case cases[] = {
      {"a\r\n\r\nb\n\nc", SseBoundary{1, 4}},
      {"a\n\nb\r\n\r\nc", SseBoundary{1, 2}},
      {"no blank line\r\nhere\n", std::nullopt},
      {"", std::nullopt},
      {"\n\n", SseBoundary{0, 2}},
      {"x\n\r\n\r\n", SseBoundary{2, 4}},
      {"x\r\n\n", SseBoundary{2, 2}},
      {"x\r\r\n\r\n", SseBoundary{2, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream::next_sse_event_boundary_from(c.text, 0, 0), c.expected) << c.text;
  }
}

// The incremental buffer must cut exactly where repeated whole-buffer searches would, however
// the text is chunked; random texts over the delimiter alphabet find the corner cases.
TEST(SseBoundary, IncrementalBufferMatchesRepeatedSearch) {
  std::mt19937 rng(7);
  const char alphabet[] = {'\r', '\n', 'a', '\r', '\n'};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    size_t length = rng() % 40;
    for (size_t i = 0; i < length; ++i) text.push_back(alphabet[rng() % sizeof(alphabet)]);

    std::vector<std::string> expected;
    std::string rest = text;
    while (auto boundary = naive_boundary(rest)) {
      expected.push_back(rest.substr(0, boundary->position));
      rest = rest.substr(boundary->position + boundary->delimiter_length);
    }

    stream::SseEventBuffer buffer;
    std::vector<std::string> blocks;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t take = 1 + rng() % 5;
      buffer.feed(std::string_view(text).substr(pos, take),
                  [&](std::string_view block) { blocks.emplace_back(block); });
      pos += take;
    }
    ASSERT_EQ(blocks, expected) << "text " << ::testing::PrintToString(text);
    EXPECT_EQ(buffer.rest(), rest);
  }
}

// An event longer than the buffer's bound overflows it, whether it arrives whole or byte by
// byte: the blocks before it are handed out, the held text is released, and nothing after it
// is read. Events up to the bound pass.
TEST(SseEventBufferBound, LongEventOverflowsWholeOrByteByByte) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> blocks;
    bool overflowed;
  };
  const Case cases[] = {
      {"event at the bound", "data: 1\n\n" + std::string(16, 'a') + "\n\ndata: 2\n\n",
       {"data: 1", std::string(16, 'a'), "data: 2"}, false},
      {"event one past the bound", "data: 1\n\n" + std::string(17, 'a') + "\n\ndata: 2\n\n", {"data: 1"}, true},
      {"unterminated line past the bound", "data: 1\n\n" + std::string(40, 'a'), {"data: 1"}, true},
      {"data lines joined past the bound", "data: 1\n\ndata: aaaaa\ndata: bbbbb\ndata: ccccc\n\n", {"data: 1"},
       true},
      {"crlf delimiters", "data: 1\r\n\r\n" + std::string(16, 'a') + "\r\n\r\n", {"data: 1", std::string(16, 'a')},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {c.text.size(), size_t{1}}) {
      stream::SseEventBuffer buffer(16);
      std::vector<std::string> blocks;
      for (size_t pos = 0; pos < c.text.size(); pos += piece) {
        buffer.feed(std::string_view(c.text).substr(pos, piece), [&](std::string_view b) { blocks.emplace_back(b); });
      }
      EXPECT_EQ(blocks, c.blocks) << "pieces of " << piece;
      EXPECT_EQ(buffer.overflowed(), c.overflowed);
      if (c.overflowed) {
        EXPECT_TRUE(buffer.rest().empty());
        EXPECT_EQ(buffer.rest().capacity(), std::string().capacity());  // the memory went back
      }
    }
  }
}

TEST(SseDataPayload, LinesAndTrimming) {
  struct Case {
    std::string_view block;
    std::string_view payload;
  };
  const Case cases[] = {
      {"event: x\ndata: {\"a\":1}", "{\"a\":1}"},
      {"data:{\"a\":1}", "{\"a\":1}"},
      {"data:    {\"a\":1}   ", "{\"a\":1}"},
      {"data: {\"a\":\ndata: 1}", "{\"a\":\n1}"},
      {" data: x", ""},
      {"Data: x", ""},
      {"data", ""},
      {"event: ping", ""},
      {"data: x\r\r\ndata: y\r\r", "x\ny"},
      {"id: 3\nretry: 10\n: comment\ndata: [DONE]", "[DONE]"},
      {"data:\t\u3000value\u00a0", "value"},
  };
  for (const auto& c : cases) {
    std::string scratch;
    EXPECT_EQ(stream::sse_data_payload(c.block, scratch), c.payload)
        << ::testing::PrintToString(std::string(c.block));
  }
}

TEST(SseDataPayload, Kinds) {
  EXPECT_EQ(stream::read_sse_payload("event: ping").kind, stream::SsePayloadKind::Empty);
  EXPECT_EQ(stream::read_sse_payload("data: [DONE]").kind, stream::SsePayloadKind::Done);
  EXPECT_EQ(stream::read_sse_payload("data: [DONE] ").kind, stream::SsePayloadKind::Done);
  EXPECT_EQ(stream::read_sse_payload("data: {\"a\":1} x").kind, stream::SsePayloadKind::Invalid);
  auto split = stream::read_sse_payload("data: {\"a\":\ndata: [1,2]}");
  ASSERT_EQ(split.kind, stream::SsePayloadKind::Json);
  EXPECT_EQ(split.value, util::Json::parse(R"({"a":[1,2]})"));
}

TEST(SseDataEvents, WholeStream) {
  std::string text =
      "data: {\"n\":1}\n\n"
      "event: only-name\n\n"
      "   \n\n"
      "data: [DONE]\n\n"
      "data: not json\n\n"
      "data: {\"n\":2}\n\n"
      "data: {\"n\":3}";  // last block without a blank line after it
  auto events = stream::sse_data_events(text);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["n"], 1);
  EXPECT_EQ(events[1]["n"], 2);
  EXPECT_EQ(events[2]["n"], 3);
  EXPECT_TRUE(stream::sse_data_events("").empty());
}

TEST(SseFraming, WrittenEvents) {
  EXPECT_EQ(stream::anthropic_event("message_stop", util::Json{{"type", "message_stop"}}),
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  EXPECT_EQ(stream::openai_chat_chunk("chatcmpl_1", 1700000000, "m",
                                      util::Json{{"content", "hi"}}, nullptr, std::nullopt),
            "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"},\"finish_reason\":null,"
            "\"index\":0}],\"created\":1700000000,\"id\":\"chatcmpl_1\",\"model\":\"m\","
            "\"object\":\"chat.completion.chunk\"}\n\n");
  EXPECT_EQ(stream::openai_chat_chunk("c", -5, "m", util::Json::object(), "stop",
                                      util::Json{{"total_tokens", 3}}),
            "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],"
            "\"created\":-5,\"id\":\"c\",\"model\":\"m\",\"object\":\"chat.completion.chunk\","
            "\"usage\":{\"total_tokens\":3}}\n\n");
  // Keys come out in ascending order whatever order they were inserted in.
  util::Json value = util::Json::object();
  value["type"] = "x";
  value["b"] = 1;
  value["a"] = "é";
  EXPECT_EQ(stream::openai_responses_event(std::move(value)),
            "data: {\"a\":\"é\",\"b\":1,\"type\":\"x\"}\n\n");
}

// The direct string writer of the hot frames must write what the generic JSON writer writes.
TEST(SseFraming, StringLiteralMatchesTheJsonWriter) {
  const std::string texts[] = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      std::string("controls \b\f\n\r\t \x01\x1f \x7f") + '\0' + "end",
      "世界 é 😀 \u2028",
      "bad \xff\xc3 utf8",
  };
  for (const auto& text : texts) {
    std::string written;
    stream::append_json_string(written, text);
    EXPECT_EQ(written, util::dump_json(util::Json(text))) << ::testing::PrintToString(text);
  }
  // Plain text is passed over many bytes at a time: a byte to escape (or one that looks close
  // to it) is found at every offset of a run, and so is a run of them.
  const char near[] = {'"', '\\', '\n', '\x1f', '\0', '\x7f', ' ', '!', '[', ']', '\xc3'};
  for (size_t at = 0; at < 20; ++at) {
    for (const char c : near) {
      std::string text = std::string(20, 'x');
      text[at] = c;
      if (c == '\xc3') text.insert(at + 1, "\xa9");  // é
      std::string written;
      stream::append_json_string(written, text);
      EXPECT_EQ(written, util::dump_json(util::Json(text))) << ::testing::PrintToString(text);
    }
    std::string run = std::string(at, 'y') + "\"\"\\\\\t\t\"" + std::string(20 - at, 'z');
    std::string written;
    stream::append_json_string(written, run);
    EXPECT_EQ(written, util::dump_json(util::Json(run))) << ::testing::PrintToString(run);
  }
}

// The Chat chunks written in place (a text member, with or without the role, one tool call's
// argument text) must be what the generic chunk writer writes for the same delta, and must say
// when a text was not written as it is (broken UTF-8).
TEST(SseFraming, ChatChunksWrittenInPlaceMatchTheJsonWriter) {
  const std::string texts[] = {"", "plain", "quote \" backslash \\ {\"a\":[1]}", "世界 é 😀", "bad \xff utf8"};
  const std::uint64_t calls[] = {0, 7, std::numeric_limits<std::uint64_t>::max()};
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const bool valid = util::is_valid_utf8(text);
    for (const std::string& id : {std::string("chatcmpl-1"), text}) {
      for (const char* key : {"content", "reasoning_content"}) {
        for (const bool with_role : {false, true}) {
          std::string written = "earlier";
          const bool as_is =
              stream::append_openai_chat_text_chunk(written, id, -5, "m " + text, key, text, with_role);
          util::Json delta = util::Json::object();
          delta[key] = text;
          if (with_role) delta["role"] = "assistant";
          EXPECT_EQ(written, "earlier" + stream::openai_chat_chunk(id, -5, "m " + text, delta, nullptr, std::nullopt));
          EXPECT_EQ(as_is, valid);
        }
      }
      for (const std::uint64_t call : calls) {
        std::string written;
        const bool as_is = stream::append_openai_chat_tool_arguments_chunk(written, id, 1700000000, "m", call, text);
        util::Json delta = {{"tool_calls", util::Json::array({{{"function", {{"arguments", text}}}, {"index", call}}})}};
        EXPECT_EQ(written, stream::openai_chat_chunk(id, 1700000000, "m", delta, nullptr, std::nullopt));
        EXPECT_EQ(as_is, valid);
      }
    }
  }
}

TEST(SseIds, NanosecondHexSuffix) {
  std::string id = stream::nanoid_like();
  ASSERT_GE(id.size(), 15u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id[0], '0');
}

}  // namespace
