// The quick reads of Chat chunks, Anthropic deltas, Responses text deltas and a reply's usage: they must never take a
// payload the full parser refuses, must take from the payloads they read exactly what the
// parsed tree holds, and a relay or a collapse reading through them must translate, observe and
// collapse a stream byte for byte as the full parse does. Odd and broken events tempt them:
// escapes, broken UTF-8, numbers they cannot be sure of, members named twice, values of
// unexpected kinds, deep nesting, trailing bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/stream/quick_events.h"
#include "core/stream/materialize.h"
#include "core/stream/relayed_stream.h"
#include "core/stream/transformer.h"
#include "core/stream/usage.h"
#include "core/util/json.h"
#include "stream_fixture.h"

namespace {

using stream_test::data;

// One event payload without its stream framing, and the verdict expected of the quick read. A
// false does not mean broken JSON: {"choices":null} is well formed and still marked false, because
// its choices are not a list. A true does promise that the full parser takes the payload, since
// the shared table check parses each payload that was read quickly and stops if that fails.
struct Case {
  std::string payload;
  bool quick;  // read quickly (false: left to the full parser)
};

// Gives a well-formed array at any depth, nested(3) being "[[[]]]", so a refusal can come from the
// depth alone and not from bad syntax. In the tables 20 levels inside the outer object are read
// quickly, while 40 and 200 are left to the parser.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::vector<Case>& cases() {
  // Built on the first call and kept for the whole run. Many rows come as neighbours on the two
  // sides of a limit: 18446744073709551615 is read and 18446744073709551616 is not,
  // -9223372036854775808 is read and one lower is not. The row with a zero byte inside a text
  // passes its length, as a plain C string would end at that byte and test a shorter payload. A
  // new row also enters the pairwise, relay and usage tests.
  static const std::vector<Case> table = {
      // What providers send.
      {R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1733990000,"model":"gpt-4o","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null}],"usage":null})", true},
      {R"({"id":"chatcmpl-1","created":1733990000,"model":"gpt-4o","choices":[{"index":0,"delta":{"content":" quick"},"logprobs":null,"finish_reason":null}]})", true},
      {R"({"id":"c","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}],"usage":null})", true},
      {R"({"id":"c","choices":[{"index":0,"delta":{"reasoning_content":"think"},"finish_reason":null}]})", true},
      {R"({"choices":[{"delta":{"content":null,"reasoning_content":null}}]})", true},
      {R"({"choices":[]})", true},
      {R"({"choices":[{}]})", true},
      {R"({})", true},
      {" \t\r\n{ \"id\" : \"c\" , \"choices\" : [ { \"delta\" : { \"content\" : \"x\" } } ] } \n", true},
      // Escapes, decoded (\u escapes too, in keys as in texts); a lone surrogate or an unknown
      // escape, anywhere, is refused.
      {R"({"choices":[{"delta":{"content":"a\nb\"c\\d\/e\tf\rg\bh\fi"}}]})", true},
      {R"({"id":"c\"1","model":"m\\2","choices":[{"delta":{"content":"x"},"finish_reason":"st\top"}]})", true},
      {R"({"choices":[{"delta":{"content":"caf\u00e9"}}]})", true},
      {R"({"choices":[{"delta":{"cont\u0065nt":"x"}}]})", true},
      {R"({"choices":[{"delta":{"content":"x"}}],"note":"\ud83d\ude00"})", true},
      {R"({"choices":[{"delta":{"content":"\ud83d\ude00 \u4E16 \u0000 \u001f \/"}}]})", true},
      {R"({"ch\u006fices":[{"delta":{"content":"x"}}],"\u0069d":"c","mod\u0065l":"m"})", true},
      // Texts and keys that end in an escaped quote or backslash, with white space before the
      // next byte, and plain texts after escaped ones (each read where it stands).
      {R"({"choices":[{"delta":{"content":"ends\\"}}]})", true},
      {R"({"choices":[{"delta":{"content":"\"" } } ] })", true},
      {R"({"x\\":1,"choices\"" : [],"choices":[{"delta":{"content":"x"}}]})", true},
      {R"({"id":"a\"b","model":"plain","choices":[{"delta":{"cont\u0065nt" :"c\\" ,"reasoning_content":"d"}}],"x":"e"})", true},
      {R"({"id":"\\","choices":[{"delta":{"content":"\\\\"}, "finish_reason" : "st\\op" }]})", true},
      {R"({"choices":[{"delta":{"content":"x\\\"},"finish_reason":null}]})", false},
      {R"({"choices":[{"delta":{"content":"bad \q escape"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\ud83d"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\udc00x"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\u00g1"}}]})", false},
      {R"({"choices":[],"note":"\u12"})", false},
      {R"({"choices":[],"no\qte":1})", false},
      {R"({"choices":[],"n\u0000te":1})", true},
      {R"({"choices":[],"us\u0061ge":{"prompt_tokens":1}})", false},
      {R"({"choices":[{"delta":{"content":"a","cont\u0065nt":"b"}}]})", false},
      {R"({"choices":[{"finish_reason":null,"finish_re\u0061son":"stop"}]})", false},
      // UTF-8, valid and not.
      {"{\"choices\":[{\"delta\":{\"content\":\"\xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80 \xc3\xa9\"}}]}", true},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xc0\x80\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xed\xa0\x80\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xf4\x90\x80\x80\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"\x80\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xe4\xb8\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}", false},
      {"\xEF\xBB\xBF{\"choices\":[]}", false},
      // Numbers.
      {R"({"created":-7,"choices":[]})", true},
      {R"({"created":0,"choices":[]})", true},
      {R"({"created":-0,"choices":[]})", true},
      {R"({"created":1.5,"choices":[]})", true},
      {R"({"created":999999999999999999,"choices":[]})", true},
      {R"({"created":1e3,"choices":[]})", true},
      {R"({"created":1E-3,"choices":[]})", true},
      {R"({"created":-2.5e+2,"choices":[]})", true},
      {R"({"created":9223372036854775807,"choices":[]})", true},
      {R"({"created":-9223372036854775808,"choices":[]})", true},
      {R"({"created":9223372036854775808,"choices":[]})", true},
      {R"({"created":12345678901234567890,"choices":[]})", true},
      {R"({"created":18446744073709551615,"choices":[]})", true},
      // Integers beyond 64 bits the parser reads as floating point; the quick read leaves them.
      {R"({"created":18446744073709551616,"choices":[]})", false},
      {R"({"created":-9223372036854775809,"choices":[]})", false},
      {R"({"x":123456789012345678901234567890,"choices":[]})", false},
      {R"({"created":1x,"choices":[]})", false},
      {R"({"created":1e,"choices":[]})", false},
      {R"({"created":--1,"choices":[]})", false},
      {R"({"created":"5","choices":[]})", true},
      {R"({"created":00,"choices":[]})", false},
      {R"({"created":01,"choices":[]})", false},
      {R"({"created":1.,"choices":[]})", false},
      {R"({"created":.5,"choices":[]})", false},
      {R"({"created":-,"choices":[]})", false},
      {R"({"created":+1,"choices":[]})", false},
      {R"({"x":1e400,"choices":[]})", false},
      {R"({"x":[1,-2.25,0,true,false,null,"s",{"a":[]}],"choices":[]})", true},
      // Members of other kinds than expected.
      {R"({"id":5,"model":null,"choices":[{"delta":{"content":"x"}}]})", true},
      {R"({"id":{"a":1},"model":["m"],"choices":[]})", true},
      {R"({"choices":[{"delta":{"content":5}}]})", false},
      {R"({"choices":[{"delta":{"content":true}}]})", false},
      {R"({"choices":[{"delta":{"reasoning_content":{}}}]})", false},
      {R"({"choices":[{"finish_reason":5}]})", false},
      {R"({"choices":[{"delta":null}]})", false},
      {R"({"choices":[{"delta":"x"}]})", false},
      {R"({"choices":["x"]})", false},
      {R"({"choices":null})", false},
      {R"({"choices":{}})", false},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", false},
      // Tool calls: one call's index and argument text only; an id, a name or a second call is
      // left to the parser.
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})", true},
      {R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":3,"function":{"arguments":"{\"path\": \"a\\b\"\n"}}]},"logprobs":null,"finish_reason":null}],"usage":null})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"type":"function","function":{"arguments":""},"extra":[1]}]}}]})", true},
      {R"({"choices":[{"delta":{"content":"x","tool_calls":[{"function":{"arguments":"a"},"index":2}]},"finish_reason":"tool_calls"}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"arguments":""}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":""}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"a"}},{"index":1,"function":{"arguments":"b"}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"a"}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"arguments":"a"}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1.5,"function":{"arguments":"a"}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":{}}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":null}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"caf\u00e9"}}]}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615,"function":{"arguments":"a"}}]}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551616,"function":{"arguments":"a"}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1e0,"function":{"arguments":"a"}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"n\u0061me":"f","arguments":"a"}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"\u0069d":"call_1","index":0,"function":{"arguments":"a"}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"index":1,"function":{"arguments":"a"}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"a","arguments":"b"}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"a"}}],"tool_calls":[]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":{}}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":null}}]})", false},
      {R"({"choices":[{"delta":{"content":"x","usage":{"prompt_tokens":1}}}]})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})", false},
      {R"({"choices":[],"usage":5})", false},
      {R"({"choices":[],"usage":null})", true},
      {R"({"error":null,"choices":[]})", true},
      {R"({"error":{"message":"boom"}})", false},
      {R"({"error":"boom"})", false},
      // Members named twice.
      {R"({"id":"a","id":"b","choices":[]})", false},
      {R"({"choices":[],"choices":[{"delta":{"content":"x"}}]})", false},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {R"({"choices":[{"finish_reason":null,"finish_reason":"stop"}]})", false},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})", false},
      {R"({"created":1,"created":2})", false},
      {R"({"usage":null,"usage":null})", false},
      {R"({"other":1,"other":2,"choices":[]})", true},
      // Not a chunk, or not JSON.
      {R"([{"choices":[]}])", false},
      {R"("text")", false},
      {R"({"choices":[],})", false},
      {R"({"choices":[{"delta":{"content":"x"},}]})", false},
      {R"({"choices":[{"delta":{"content":"x"}})", false},
      {R"({"choices":[]} x)", false},
      {R"({"choices":[]}})", false},
      {R"({"choices":[]}{})", false},
      {R"({"id":"unterminated})", false},
      {R"({"id" "c"})", false},
      {R"({id:"c"})", false},
      {R"({"x":tru,"choices":[]})", false},
      {R"({"x":nul,"choices":[]})", false},
      {R"({"x":truex,"choices":[]})", false},
      {R"({"x":[1,],"choices":[]})", false},
      {R"({"x":[,1],"choices":[]})", false},
      {R"({"x":{"a"},"choices":[]})", false},
      {R"({"x":'s',"choices":[]})", false},
      {R"({"x":[1 2],"choices":[]})", false},
      {R"({"x":{"a":1 "b":2},"choices":[]})", false},
      {R"({"x":{"a":1,"a"},"choices":[]})", false},
      {R"({"x":[},"choices":[]})", false},
      {R"({"x":{]},"choices":[]})", false},
      {R"({"x":[[1],[2]],"choices":[]})", true},
      {R"({"x":"a" "choices":[]})", false},
      {R"({"x":nulL,"choices":[]})", false},
      {R"({"x":True,"choices":[]})", false},
      {R"({"x":[null,true,false,nul],"choices":[]})", false},
      {R"({"x":{"y":fals},"choices":[]})", false},
      {"{\"x\":1,\v\"choices\":[]}", false},
      {"{\"x\":1,\xc2\xa0\"choices\":[]}", false},
      {"{\"choices\":[]}\xc3\xa9", false},
      {"{\"x\xff\":1,\"choices\":[]}", false},
      {"{\"x\":\"\xed\xbf\xbf\",\"choices\":[]}", false},
      {std::string("{\"x\":\"a\0b\",\"choices\":[]}", sizeof("{\"x\":\"a\0b\",\"choices\":[]}") - 1), false},
      {"{\"x\":" + nested(20) + ",\"choices\":[]}", true},
      {"{\"x\":" + nested(40) + ",\"choices\":[]}", false},
      {"{\"x\":" + nested(200) + ",\"choices\":[]}", false},
  };
  return table;
}

// The collapse of `text` with every event parsed in full (the quick reads left out). The events
// are counted as holding nothing, so no text makes the collapse give up and read them again.
std::optional<std::string> full_collapse(ApiProtocol protocol, std::string_view text) {
  // The collapse is driven by hand in the order its answer needs: the parsed events in stream
  // order, then the length they account for, then the question about that same text. The stamps
  // come from the same fixture call as on the side under test, so the two replies can be compared
  // whole. A missing reply comes back as nullopt and is compared as such.
  stream::StreamCollapse collapse(protocol, stream_test::fixed_stamps());
  for (const util::Json& event : stream::sse_data_events(text)) collapse.add(event, 0);
  collapse.cover(text.size());
  return collapse.reply_for(text);
}

// Copies the viewed bytes into an owned string, which gives both sides of a comparison one type. A
// nullopt stays a nullopt and does not become an empty string, so a reader that reports "" for a
// member that is absent or null fails against the parsed tree.
std::optional<std::string> text(const std::optional<std::string_view>& view) {
  return view ? std::optional<std::string>(std::string(*view)) : std::nullopt;
}

// Accepts a null object and answers nullopt, so callers can pass a choice or a delta that the
// payload does not have without testing for it first. Where get_string gives no text for the key
// the answer is nullopt too, which keeps it apart from a text that is there but empty.
std::optional<std::string> json_text(const util::Json* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  auto value = util::get_string(*object, key);
  return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

// Reads every case of `table` with `reader`: read quickly exactly where the case says, and
// then `expect_same(json)` compares what was read with the payload's parsed tree. Each case is
// read twice: copied by the reader, and where it stands, at the end of a buffer holding just
// the bytes a read may look at past it, those bytes being ones that would end or change the
// payload if they were read as part of it.
template <typename Reader, typename Compare>
void expect_reads_as_parsed(const std::vector<Case>& table, Reader& reader, Compare&& expect_same) {
  // The caller's one reader goes through the whole table, so anything a read leaves behind meets
  // the next payload. The payload is put on the trace because the comparisons run in a lambda
  // shared by all rows, and a failure there would otherwise not tell which row it came from.
  for (const Case& c : table) {
    SCOPED_TRACE(c.payload);
    // Allocated afresh for each row at exactly the payload plus the padding, with no spare room. A
    // read that goes further than the padding leaves the allocation, which a memory checker can
    // catch; a larger or shared buffer would hide it.
    auto buffer = std::make_unique<char[]>(c.payload.size() + stream::kEventReadPadding);
    std::memcpy(buffer.get(), c.payload.data(), c.payload.size());
    // The bytes after the payload become a quote, a closing brace and then more quotes. The row
    // {"id":"unterminated} shows why: read on into the padding it would turn into
    // {"id":"unterminated}"}, a complete object, and a reader that ignores the given length would
    // accept it. A payload followed by zeros would not tempt it so.
    std::memset(buffer.get() + c.payload.size(), '"', stream::kEventReadPadding);
    // Writes the second padding byte, so kEventReadPadding has to be at least 2 for this to stay
    // inside the buffer.
    buffer[c.payload.size() + 1] = '}';
    for (bool padded : {false, true}) {
      SCOPED_TRACE(padded ? "read where it stands" : "copied");
      // The second argument is the caller's word that the padding bytes may be looked at, which
      // holds for this buffer alone. The plain string is passed without that word, so the reader
      // may not count on anything past its end. Both ways must give the same verdict and the same
      // fields.
      const bool quick = padded ? reader.read(std::string_view(buffer.get(), c.payload.size()), true)
                                : reader.read(c.payload);
      // An expectation and not an assertion, so one wrong verdict is reported and the remaining
      // rows still run.
      EXPECT_EQ(quick, c.quick);
      // After a refused read the reader's fields have no agreed meaning, so nothing is compared. A
      // row that was wrongly refused has already been reported by the line above.
      if (!quick) continue;
      auto parsed = util::parse_json(c.payload);
      // This is where a payload that was read quickly but that the parser refuses gets caught. The
      // assertion returns from this helper, so the rows after it go unread until it is mended.
      ASSERT_TRUE(parsed.has_value());
      ASSERT_TRUE(parsed->is_object());
      // Called while the buffer still exists, because the fields read from it can be views into
      // its bytes. An assertion inside the callback leaves only the callback, and the loop then
      // goes on with the next reading.
      expect_same(*parsed);
    }
  }
}

// What the quick read took equals what the parsed tree holds, member by member; a payload
// the parser refuses is never read quickly.
TEST(ChatChunk, ReadsWhatTheParserReadsAndNothingItRefuses) {
  // One chunk takes all the payloads, so a field that a read fails to reset shows up as a
  // difference in a later row. The row {} following one with choices, for example, must come out
  // with has_choice false.
  stream::ChatChunk chunk;
  expect_reads_as_parsed(cases(), chunk, [&](const util::Json& json) {
    EXPECT_EQ(text(chunk.id), json_text(&json, "id"));
    // Compares with get_i64 whatever kind the number is. The rows hold 1.5, 1e3, the text "5" and
    // 9223372036854775808, which is one above the largest signed 64-bit value, and the chunk must
    // agree with the helper on each, including when there is no value to give.
    EXPECT_EQ(chunk.created, util::get_i64(json, "created"));
    EXPECT_EQ(text(chunk.model), json_text(&json, "model"));
    // Checking for presence is enough here. The rows whose usage is a number or an object are
    // marked as left to the parser, so a payload that got this far with a usage member has a null
    // one.
    EXPECT_EQ(chunk.null_usage, util::member(json, "usage") != nullptr);
    const util::Json* choices = util::get_array(json, "choices");
    // A missing list and an empty one both give a null choice, and has_choice must be false for
    // both. Looking at the first choice is enough, since the row with two choices must not be read
    // quickly.
    const util::Json* choice = choices != nullptr && !choices->empty() ? &(*choices)[0] : nullptr;
    EXPECT_EQ(chunk.has_choice, choice != nullptr);
    const util::Json* delta = choice != nullptr ? util::member(*choice, "delta") : nullptr;
    // Presence and text are two separate facts, here and for content and reasoning below. An
    // absent member gives false and no text, a null gives true and no text, and "" gives true and
    // an empty text. Folding any two of these together would lose a difference that the parsed
    // tree shows.
    EXPECT_EQ(chunk.has_finish_reason, choice != nullptr && util::has_member(*choice, "finish_reason"));
    EXPECT_EQ(text(chunk.finish_reason), json_text(choice, "finish_reason"));
    EXPECT_EQ(chunk.has_content, delta != nullptr && util::has_member(*delta, "content"));
    EXPECT_EQ(text(chunk.content), json_text(delta, "content"));
    EXPECT_EQ(chunk.has_reasoning, delta != nullptr && util::has_member(*delta, "reasoning_content"));
    EXPECT_EQ(text(chunk.reasoning), json_text(delta, "reasoning_content"));
    const util::Json* calls = delta != nullptr ? util::member(*delta, "tool_calls") : nullptr;
    EXPECT_EQ(chunk.has_tool_arguments, calls != nullptr);
    // Tests both sides although the line above expects them to agree: that expectation does not
    // stop the lambda, and without this a mismatch would go on to use a null pointer.
    if (chunk.has_tool_arguments && calls != nullptr) {
      ASSERT_TRUE(calls->is_array());
      ASSERT_EQ(calls->size(), 1u);
      const util::Json& call = (*calls)[0];
      EXPECT_FALSE(util::has_member(call, "id"));
      // The chunk's index is a plain number, so it is wrapped to be compared with an optional. A
      // call whose index is missing, negative or written as 1e0 must therefore have been refused,
      // as there would be no way to report it here. The largest index in the rows is
      // 18446744073709551615.
      EXPECT_EQ(std::optional<uint64_t>(chunk.tool_index), util::get_u64(call, "index"));
      const util::Json* function = util::member(call, "function");
      ASSERT_NE(function, nullptr);
      EXPECT_FALSE(util::has_member(*function, "name"));
      EXPECT_EQ(std::optional<std::string>(std::string(chunk.tool_arguments)), json_text(function, "arguments"));
    }
  });
}

// A chunk read is what it is whatever was read before it: every case read after every other
// (a provider repeats the members before "choices", and the read resumes after them).
TEST(ChatChunk, EveryReadIsTheSameAfterAnyOther) {
  // Takes a comparable snapshot with its own copies of the texts. The tool index and arguments go
  // in even when has_tool_arguments is false, so a read must clear them too: a chunk with
  // arguments followed by a plain text chunk would otherwise differ from a fresh one.
  auto fields = [](const stream::ChatChunk& c) {
    return std::make_tuple(text(c.id), c.created, text(c.model), c.null_usage, c.has_choice, c.has_finish_reason,
                           text(c.finish_reason), c.has_content, text(c.content), c.has_reasoning,
                           text(c.reasoning), c.has_tool_arguments, c.tool_index, std::string(c.tool_arguments));
  };
  // Chunks sharing what comes before "choices" with the first case, then differing.
  std::vector<Case> all = cases();
  // Four openings times eleven endings add 44 payloads. The same ending can be sound after one
  // opening and broken after another: "}" makes {} after the bare brace but leaves a trailing
  // comma after the others, and a closing "id":"again" repeats a member only where the opening
  // already named one. A reader that resumes after a remembered opening must still tell these
  // apart.
  for (const std::string head : {R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1733990000,"model":"gpt-4o",)",
                                  R"({"id":"c\"q","usage":null,"created":-5,"model":"m\n",)",
                                  R"( { "id" : "c2" , "fp":"f\"p\\" ,"error":null, "model" :"m" , )", "{"}) {
  for (const char* rest : {R"("choices":[{"delta":{"content":"x"}}]})", R"("choices":[],"id":"again"})",
                           R"("choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":1}})",
                           R"("choices":[{"delta":{"content":"y"}},{}]})", R"("choices":[{"finish_reason":"stop"}]} x)",
                           R"("choices":[{"delta":{"content":"café"}}]})", R"("choices":[] })", "}", " }", "]}",
                           R"(,"choices":[]})"}) {
    // The false is not a verdict. This test ignores the mark and takes the answer of a fresh chunk
    // as the expected one.
    all.push_back({head + rest, false});
  }
  }
  // Runs each ordered pair, a payload after itself included, so the work grows with the square of
  // the table. Keep that in mind when adding rows to cases().
  for (const Case& first : all) {
    for (const Case& second : all) {
      // The reference: a chunk with no history reads the second payload, and both its verdict and
      // its fields are what the reused chunk has to match.
      stream::ChatChunk fresh;
      const bool fresh_quick = fresh.read(second.payload);
      stream::ChatChunk reused;
      (void)reused.read(first.payload);
      // The first payload's bytes are gone before the second is read.
      const std::string copy = second.payload;
      // The verdict of the first read is thrown away because a refused payload matters as much as
      // an accepted one: it may stop halfway and leave partial state behind. This is an assertion,
      // since one fault can spoil a great many pairs and the first pair printed is enough to find
      // it.
      ASSERT_EQ(reused.read(copy), fresh_quick) << first.payload << "\nthen\n" << second.payload;
      // Only accepted payloads have fields to compare; for refused ones the equal verdict is the
      // whole check.
      if (fresh_quick) {
        ASSERT_EQ(fields(reused), fields(fresh)) << first.payload << "\nthen\n" << second.payload;
      }
    }
  }
  // Chunks far larger than the others (a whole file written in one tool call's arguments)
  // between small ones: the reader's buffers grow for them and are let go after them.
  const std::string large_text(3 << 20, 'a');
  // The argument text is 3 MiB (3 << 20 is 3145728 bytes) of plain letters. Up to the choices this
  // payload and the small one below begin with the same bytes, so going from one to the other can
  // also take the path that resumes after a repeated opening.
  const std::string large = R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" +
                            large_text + R"("}}]}}]})";
  const std::string small = R"({"id":"c","choices":[{"delta":{"content":"x"}}]})";
  stream::ChatChunk reused;
  // The order covers the four possible steps: large to small, small to large, large to large and
  // small to small. The fields are compared after each read, so a buffer let go too early or text
  // left over from a larger payload would show at the very next step.
  for (const std::string* payload : {&large, &small, &large, &large, &small, &small}) {
    stream::ChatChunk fresh;
    ASSERT_TRUE(fresh.read(*payload));
    ASSERT_TRUE(reused.read(*payload));
    EXPECT_EQ(fields(reused), fields(fresh));
  }
}

// The events of a stream text, each with the blank line that ends it (the last may have none).
std::vector<std::string_view> events_of(std::string_view text) {
  // The pieces are views into the given text, which must outlive them. Joined in order they give
  // back the whole text with no byte lost or repeated, and the relay test relies on that when it
  // adds up their sizes to find a position in the stream.
  std::vector<std::string_view> events;
  size_t from = 0;
  for (size_t at = text.find("\n\n"); at != std::string_view::npos; at = text.find("\n\n", from)) {
    // The two newlines are counted in, so "a\n\nb" gives "a\n\n" and then "b" from the line after
    // the loop. An empty text gives no events at all.
    events.push_back(text.substr(from, at + 2 - from));
    from = at + 2;
  }
  if (from < text.size()) events.push_back(text.substr(from));
  return events;
}

// Every case as an event between ordinary ones, translated for an Anthropic client and kept
// for storing: the relay (which reads quickly where it can) gives the client and the stored
// copy exactly what reading each event in full gives.
TEST(ChatChunk, RelayThroughQuickReadsMatchesTheFullParse) {
  // Two ordinary chunks that come before the odd one in the second and third arrangement: the role
  // with an empty content, then the first real text. The empty content matters for the comparison
  // of first outputs below, as the quick and the full reading must agree on which of the two
  // counts.
  const std::string before =
      data(R"({"id":"chatcmpl-9","created":5,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}],"usage":null})") +
      data(R"({"id":"chatcmpl-9","created":5,"model":"m","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}],"usage":null})");
  // Without a usage chunk and [DONE], the usage read before (or reset by a null usage) stays.
  const std::string short_after =
      data(R"({"id":"chatcmpl-9","choices":[{"index":0,"delta":{"content":" there"},"finish_reason":null}],"usage":null})") +
      data(R"({"id":"chatcmpl-9","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":null})");
  const std::string after =
      short_after +
      data(R"({"id":"chatcmpl-9","choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6}})") +
      "data: [DONE]\n\n";
  // A usage object at the very start gives the observer counts to hold. With short_after at the
  // end no later usage object from the fixed events replaces them, so what the null usages and the
  // odd event do to the counts stays visible in the final comparison.
  const std::string usage_first = data(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})");
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.payload);
    // The odd event first (before any output), in the middle, and after a usage object.
    for (const std::string& text : {data(c.payload) + before + after, before + data(c.payload) + after,
                                    usage_first + before + data(c.payload) + short_after}) {
      // Makes a new transformer at each call, because one that has been fed a stream cannot serve
      // for a second. The relay's and the reference one get the same client model name and the
      // same stamps, or their bytes could not be compared.
      auto translator = [] {
        return *stream::CrossProtocolStreamTransformer::create(ApiProtocol::Anthropic, ApiProtocol::OpenAiChat,
                                                              "client-model", stream_test::fixed_stamps());
      };
      // Without a transformer the reference output below stays empty, so that round also checks
      // that the relay itself adds nothing to the client's bytes while it observes and collects.
      for (bool translate : {true, false}) {
        // Shared because both sides need it: the relay feeds it while the events go by, and the
        // test asks it for the reply afterwards.
        auto collapse = std::make_shared<stream::StreamCollapse>(ApiProtocol::OpenAiChat, stream_test::fixed_stamps());
        std::optional<stream::CrossProtocolStreamTransformer> used;
        if (translate) used = translator();
        stream::RelayedStream reader(ApiProtocol::OpenAiChat, std::move(used));
        // Attached before the first push, so that the collapse receives the stream from its first
        // event. Attached later it would miss events and its reply could not match that of the
        // whole text.
        reader.collect(collapse);
        // Pushed an event at a time: the first output is reported at the same event both ways.
        const std::vector<std::string_view> events = events_of(text);
        std::string client;
        std::vector<size_t> firsts;
        bool terminal = false;
        // Keeps the position of each report and not just that there was one, so an output reported
        // at the wrong event, or reported twice, makes the lists differ. For the terminal flag it
        // is enough that it was raised at some point.
        auto note = [&](stream::RelayedStream::Flags flags, size_t at) {
          if (flags.first) firsts.push_back(at);
          terminal = terminal || flags.second;
        };
        // Stops after the event in which the observer finds an error, as nothing behind it belongs
        // to the relayed stream.
        for (size_t at = 0; at < events.size() && !reader.observer().error(); ++at) note(reader.push(events[at], client), at);
        // The end of the stream is noted at events.size(), one past the last event, so a first
        // output that comes only from finishing cannot be mistaken for one from a push. A stream
        // that ended in an error is not finished.
        if (!reader.observer().error()) note(reader.finish(client), events.size());

        // The same stream read in full: the observer and the translator each on their own.
        stream::SseStreamObserver observer(ApiProtocol::OpenAiChat);
        std::vector<size_t> full_firsts;
        bool full_terminal = false;
        auto full_note = [&](stream::SseStreamObserver::Flags flags, size_t at) {
          if (flags.first) full_firsts.push_back(at);
          full_terminal = full_terminal || flags.second;
        };
        size_t error_end = 0;  // in the whole text
        // Here from is the offset of the event being pushed. The step adds the size of the current
        // event and moves on in one expression, so the size must be taken with the old position,
        // before the increment counts.
        for (size_t at = 0, from = 0; at < events.size() && !observer.error(); from += events[at++].size()) {
          full_note(observer.push(events[at]), at);
          // The observer's figure is relative to the event just pushed, so the offset of that
          // event is added. With events of 40 and 30 bytes before it and an error ending at 25,
          // the result is 95. It is taken inside the loop body because the step that follows would
          // move the offset past the failing event.
          if (observer.error()) error_end = from + observer.error_end();
        }
        std::string full_client;
        std::string_view kept = text;
        if (observer.error()) {
          // From here on the reference works on the stream only as far as the end of the error,
          // which is where the relay must have stopped as well. The kept text is used for the
          // translation and for the stored reply alike.
          kept = kept.substr(0, error_end);
        } else {
          full_note(observer.finish(), events.size());
        }
        if (translate) {
          auto full = translator();
          // The reference takes the kept text in a single push while the relay took it event by
          // event, so equal bytes also show that the cutting makes no difference. As in the relay,
          // finishing is left out after an error, since it could add closing frames the relay
          // never wrote.
          for (const std::string& frame : full.push(kept)) full_client += frame;
          if (!observer.error()) {
            for (const std::string& frame : full.finish()) full_client += frame;
          }
        }
        EXPECT_EQ(client, full_client) << "translated " << translate;
        EXPECT_EQ(firsts, full_firsts);
        EXPECT_EQ(terminal, full_terminal);
        EXPECT_EQ(reader.observer().usage(), observer.usage());
        EXPECT_EQ(reader.observer().terminal_event_seen(), observer.terminal_event_seen());
        // Compares whether there was an error, not what it says. Where it ended is checked
        // indirectly, as the client bytes and the replies are measured against the text cut at
        // that point.
        EXPECT_EQ(reader.observer().error().has_value(), observer.error().has_value());

        // The collapse fed by the relay is closed before it is asked for its reply; the relay has
        // pushed its last event by then.
        collapse->close();
        const auto full = full_collapse(ApiProtocol::OpenAiChat, kept);
        // With the next line this makes three ways to one reply: gathered during the relay, read
        // from the finished text, and built from fully parsed events. They must also agree when
        // there is no reply to give.
        EXPECT_EQ(collapse->reply_for(kept), full);
        EXPECT_EQ(stream::materialize_stream_response(ApiProtocol::OpenAiChat, kept, stream_test::fixed_stamps()), full);
      }
    }
  }
}

// The rows show which freedoms the reader has. Members may come in any order, so the kind may be
// known only after the text has been passed, and the index or the text may be missing. A member
// named usage, at the top or inside the delta, plain or escaped, sends the event to the parser, as
// does an index that is not a whole number from zero up.
const std::vector<Case>& delta_cases() {
  static const std::vector<Case> table = {
      // What providers send, and what the gateway writes.
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})", true},
      {R"({"delta":{"text":" fox","type":"text_delta"},"index":3,"type":"content_block_delta"})", true},
      {R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"hmm"}})", true},
      {R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a\": 1"}})", true},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\nb\"c\\d"}})", true},
      {"{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xe4\xb8\x96\"}}", true},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"no index"}})", true},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})", true},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x","extra":[1,{"b":null}]},"more":true})", true},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"","text":"ignored"}})", true},
      // Left to the full parser.
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"other_delta","text":"x"}})", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"text":"x"}})", false},
      {R"({"type":"content_block_delta","index":0})", false},
      {R"({"type":"content_block_delta","index":0,"delta":null})", false},
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", false},
      {R"({"type":"message_stop"})", false},
      {R"({"index":0,"delta":{"type":"text_delta","text":"x"}})", false},
      {R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}})", false},
      {R"({"type":"content_block_delta","index":1.5,"delta":{"type":"text_delta","text":"x"}})", false},
      {R"({"type":"content_block_delta","index":"1","delta":{"type":"text_delta","text":"x"}})", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":5}})", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"caf\u00e9"}})", true},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_d\u0065lta","text":"x"}})", true},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":\"\ud83d\ude00\"}"}})", true},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x","t\u0065xt":"y"}})", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\ud800"}})", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"},"us\u0061ge":{}})", false},
      {R"({"type":"content_block_delta","index":18446744073709551616,"delta":{"type":"text_delta","text":"x"}})", false},
      {R"({"type":"content_block_delta","index":0,"index":1,"delta":{"type":"text_delta","text":"x"}})", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x","text":"y"}})", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"},"usage":{"output_tokens":1}})", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x","usage":{}}})", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}} x)", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"},})", false},
      {"{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xed\xa0\x80\"}}", false},
  };
  return table;
}

TEST(AnthropicDelta, ReadsWhatTheParserReadsAndNothingItRefuses) {
  stream::AnthropicDelta delta;
  expect_reads_as_parsed(delta_cases(), delta, [&](const util::Json& json) {
    EXPECT_EQ(util::get_string(json, "type"), "content_block_delta");
    // The reader must treat a missing index just as event_block_index does, because the row
    // without one is read quickly.
    EXPECT_EQ(delta.index, stream::event_block_index(json));
    const util::Json* inner = util::member(json, "delta");
    ASSERT_NE(inner, nullptr);
    // The two lists run in step, and the numeric value of the kind picks the entry in both: 0 is
    // the text, 1 the thinking and 2 the partial JSON. If the enumerators are reordered or one is
    // added, both lists have to follow, or the test reads the wrong member.
    static constexpr std::string_view kTypes[] = {"text_delta", "thinking_delta", "input_json_delta"};
    static constexpr std::string_view kMembers[] = {"text", "thinking", "partial_json"};
    const auto kind = static_cast<size_t>(delta.kind);
    EXPECT_EQ(util::get_string(*inner, "type"), kTypes[kind]);
    // Compares the member that belongs to the kind and no other. In the row with an
    // input_json_delta whose partial_json is "" and whose text is "ignored", the kind selects
    // partial_json and the result must be the empty text.
    EXPECT_EQ(text(delta.text), json_text(inner, kMembers[kind]));
  });
}

// Every case as an event of an Anthropic stream (in each block kind), collapsed: the same
// reply as reading each event in full.
TEST(AnthropicDelta, CollapseThroughQuickReadsMatchesTheFullParse) {
  // Frames a payload under a given event name. The tests pass the delta's name even for rows whose
  // payload says message_stop or content_block_start, so name and type can disagree, and both
  // readings must settle that in the same way.
  auto event = [](std::string_view name, std::string_view json) {
    return "event: " + std::string(name) + "\ndata: " + std::string(json) + "\n\n";
  };
  // Opens a text, a thinking and a tool block at indexes 0 to 2 and closes none, so an odd delta
  // in the middle finds an open block at each of them. An index such as 3 finds none. The tool
  // input is left half written as {"a": for the tail to complete.
  const std::string head =
      event("message_start", R"({"type":"message_start","message":{"id":"msg_1","model":"m","usage":{"input_tokens":3,"output_tokens":1}}})") +
      event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
      event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})") +
      event("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})") +
      event("content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})") +
      event("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})");
  // Completes the tool input to {"a":1} when nothing came between. The row that adds {"a": 1 to
  // block 2 turns it into {"a":{"a": 11}, which is broken JSON, and the two ways of collapsing
  // must then still give the same result.
  const std::string tail =
      event("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"1}"}})") +
      event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":5}})") +
      event("message_stop", R"({"type":"message_stop"})");
  size_t quick_events = 0;
  for (const Case& c : delta_cases()) {
    SCOPED_TRACE(c.payload);
    // Places the odd delta before message_start, where no block exists yet, and then among the
    // open blocks. Inside this loop the name text means the stream and hides the helper function
    // of that name.
    for (const std::string& text : {event("content_block_delta", c.payload) + head + tail,
                                    head + event("content_block_delta", c.payload) + tail}) {
      EXPECT_EQ(stream::materialize_stream_response(ApiProtocol::Anthropic, text, stream_test::fixed_stamps()),
                full_collapse(ApiProtocol::Anthropic, text));
    }
    quick_events += c.quick ? 1 : 0;
  }
  // Counts the marks in the table, not the reads made. It keeps the test from passing on a table
  // that has lost its quick rows and would compare the full parse with itself.
  EXPECT_GT(quick_events, 5u);
}

// Four kinds of delta are taken, and their closing events, such as
// response.function_call_arguments.done, are not. A response, id, response_id or usage member
// beside the delta sends the event to the parser, an escaped spelling included. The delta must be
// a text, and the item id, unlike the id of a Chat chunk, may be missing but not of another kind.
const std::vector<Case>& text_delta_cases() {
  static const std::vector<Case> table = {
      // What providers send.
      {R"({"type":"response.output_text.delta","sequence_number":4,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hello","logprobs":[],"obfuscation":"aZ3"})", true},
      {R"({"delta":" fox","item_id":"msg_1","type":"response.output_text.delta"})", true},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"a\nb\"c\\d"})", true},
      {"{\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"delta\":\"\xe4\xb8\x96\"}", true},
      {R"({"type":"response.output_text.delta","delta":"no item"})", true},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":""})", true},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"x","extra":{"deep":[1,{"b":null}]}})", true},
      {R"({"type":"response.function_call_arguments.delta","sequence_number":9,"item_id":"fc_1","output_index":1,"delta":"{\"path\":"})", true},
      {R"({"type":"response.function_call_arguments.delta","item_id":"fc_2","delta":"{}"})", true},
      {R"({"type":"response.function_call_arguments.delta","delta":"no item"})", true},
      {R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":"**Plan**"})", true},
      {R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","summary_index":2,"delta":"next part"})", true},
      {R"({"type":"response.reasoning_summary_text.delta","delta":"no item, no index"})", true},
      {R"({"type":"response.reasoning_text.delta","sequence_number":3,"item_id":"rs_1","output_index":0,"content_index":0,"delta":"The user asks"})", true},
      {R"({"type":"response.reasoning_text.delta","item_id":"rs_1","delta":"raw"})", true},
      // Left to the full parser.
      {R"({"type":"response.output_text.delta","item_id":"msg_1"})", false},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":5})", false},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":null})", false},
      {R"({"type":"response.output_text.delta","item_id":7,"delta":"x"})", false},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"x","delta":"y"})", false},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","item_id":"msg_2","delta":"x"})", false},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"caf\u00e9"})", true},
      {R"({"type":"response.output_t\u0065xt.delta","item_id":"msg_1","delta":"x"})", true},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","item_\u0069d":"msg_2","delta":"x"})", false},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"x","respons\u0065":{}})", false},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"\udfff"})", false},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"x","usage":{"output_tokens":1}})", false},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"x","response":{"id":"resp_2"}})", false},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"x","id":"resp_2"})", false},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"x","response_id":"resp_2"})", false},
      {R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":{}})", false},
      {R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"x","usage":{"output_tokens":1}})", false},
      {R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"x","response":{"id":"resp_2"}})", false},
      {R"({"type":"response.function_call_arguments.done","item_id":"fc_1","arguments":"{}"})", false},
      {R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","summary_index":-1,"delta":"x"})", false},
      {R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","summary_index":"1","delta":"x"})", false},
      {R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","summary_index":1,"summary_index":2,"delta":"x"})", false},
      {R"({"type":"response.reasoning_summary_part.added","item_id":"rs_1","summary_index":0,"part":{"type":"summary_text","text":""}})", false},
      {R"({"type":"response.reasoning_text.delta","item_id":"rs_1","delta":"raw","response":{"id":"resp_2"}})", false},
      {R"({"type":"response.reasoning_text.done","item_id":"rs_1","content_index":0,"text":"raw"})", false},
      {R"({"item_id":"msg_1","delta":"x"})", false},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"x"} x)", false},
      {R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"x",})", false},
      {"{\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"delta\":\"\xed\xa0\x80\"}", false},
  };
  return table;
}

TEST(ResponsesTextDelta, ReadsWhatTheParserReadsAndNothingItRefuses) {
  stream::ResponsesTextDelta delta;
  expect_reads_as_parsed(text_delta_cases(), delta, [&](const util::Json& json) {
    const auto type = util::get_string(json, "type");
    using Kind = stream::ResponsesTextDelta::Kind;
    // Starts empty and is filled only for the four known types. If the reader ever took an event
    // of another type, its kind would be compared with nullopt and fail, instead of matching some
    // default.
    std::optional<Kind> kind;
    if (type == "response.output_text.delta") kind = Kind::OutputText;
    if (type == "response.function_call_arguments.delta") kind = Kind::FunctionArguments;
    if (type == "response.reasoning_summary_text.delta") kind = Kind::ReasoningSummary;
    if (type == "response.reasoning_text.delta") kind = Kind::ReasoningText;
    EXPECT_EQ(std::optional(delta.kind), kind);
    // A missing summary index must read as 0. That does not hide a bad one: the rows with -1, with
    // the text "1" and with the member named twice must not be read quickly at all, so they never
    // get here.
    EXPECT_EQ(delta.summary_index, util::get_u64(json, "summary_index").value_or(0));
    // The reader's delta is a plain view, which cannot say that it is missing. Wrapping it makes a
    // payload without a delta fail, since the tree then gives nullopt, while an empty delta still
    // equals "".
    EXPECT_EQ(std::optional<std::string>(std::string(delta.delta)), json_text(&json, "delta"));
    EXPECT_EQ(text(delta.item_id), json_text(&json, "item_id"));
  });
}

// Every case as an event of a Responses stream (before the message item, inside it and after
// the response completed, or in a stream cut before its completion), collapsed and translated for an Anthropic client: the same reply and
// the same client stream as reading each event in full.
TEST(ResponsesTextDelta, CollapseAndTranslationThroughQuickReadsMatchTheFullParse) {
  auto event = [](std::string_view name, std::string_view json) {
    return "event: " + std::string(name) + "\ndata: " + std::string(json) + "\n\n";
  };
  // Announces a message item msg_1, which already has the text "Hi", and a function call fc_1 with
  // no arguments yet. Rows that name either one meet a known item, while those for fc_2 or rs_1
  // name an item this opening never added. Both readings have to deal with the unknown ones alike.
  const std::string head =
      event("response.created", R"({"type":"response.created","response":{"id":"resp_1","created_at":5,"model":"m","status":"in_progress"}})") +
      event("response.output_item.added", R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_1","type":"message","role":"assistant","content":[]}})") +
      event("response.output_text.delta", R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"Hi"})") +
      event("response.output_item.added", R"({"type":"response.output_item.added","output_index":1,"item":{"id":"fc_1","type":"function_call","call_id":"call_1","name":"read","arguments":""}})");
  // The completed response carries an empty output list although deltas went before it, so in
  // these streams what it says and what the deltas built up can be at odds.
  const std::string done =
      event("response.completed", R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","output":[],"usage":{"input_tokens":3,"output_tokens":2}}})");
  size_t quick_events = 0;
  for (const Case& c : text_delta_cases()) {
    SCOPED_TRACE(c.payload);
    // The event name is the same for all rows, function call and reasoning payloads included, so
    // the type inside the payload is what tells them apart.
    const std::string one = event("response.output_text.delta", c.payload);
    // Without the completion the reply is assembled from the items the deltas went to.
    for (const std::string& text : {one + head + done, head + one + done, head + done + one, one + head, head + one}) {
      // Compares the reply only; the relay's own translation is checked separately below, on the
      // same text.
      EXPECT_EQ(stream::materialize_stream_response(ApiProtocol::OpenAiResponses, text, stream_test::fixed_stamps()),
                full_collapse(ApiProtocol::OpenAiResponses, text));
      auto translator = [] {
        return *stream::CrossProtocolStreamTransformer::create(ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses,
                                                            "client-model", stream_test::fixed_stamps());
      };
      // Takes the whole text in one push, as the transformer it is compared with does below. The
      // flags are dropped here because a single push could not tell at which event the first
      // output came.
      stream::RelayedStream reader(ApiProtocol::OpenAiResponses, translator());
      std::string quick;
      (void)reader.push(text, quick);
      (void)reader.finish(quick);
      std::string parsed;
      auto whole = translator();
      for (const std::string& frame : whole.push(text)) parsed += frame;
      for (const std::string& frame : whole.finish()) parsed += frame;
      // The relay appends to one string while the transformer returns frames, so the frames are
      // joined in order and the comparison is of the bytes the client would get.
      EXPECT_EQ(quick, parsed);
      // Pushed an event at a time: the first output is reported at the event the parsed
      // observer reports it at.
      stream::RelayedStream stepped(ApiProtocol::OpenAiResponses, translator());
      // The observer parses in full and serves as the reference for the positions. The relay
      // beside it is a new one, since the one above has already been finished.
      stream::SseStreamObserver observer(ApiProtocol::OpenAiResponses);
      std::vector<size_t> firsts, full_firsts;
      std::string ignored;
      const std::vector<std::string_view> events = events_of(text);
      for (size_t at = 0; at < events.size(); ++at) {
        // The translated bytes were compared above, so here they go into a string nobody reads.
        // Neither side is finished, which limits this check to first outputs that come from a
        // push.
        if (stepped.push(events[at], ignored).first) firsts.push_back(at);
        if (observer.push(events[at]).first) full_firsts.push_back(at);
      }
      EXPECT_EQ(firsts, full_firsts);
    }
    quick_events += c.quick ? 1 : 0;
  }
  EXPECT_GT(quick_events, 5u);
}

// A whole reply's usage read through the quick scan: the same counts as the parsed reply gives,
// none where the parser refuses the reply, and the scan taken for the replies providers send.
// The chunk and delta tables above, each as it is and with a usage member put in front, tempt
// the scan with everything they hold.
TEST(ReplyUsage, ReadsWhatTheParsedReplyHoldsAndNothingItRefuses) {
  // The reference: parse the whole reply and take the counts from its tree, or none if the parser
  // refuses it. A reply that parses but holds no usage goes through the same function as one that
  // does, so what it gives in that case is what the quick way must give as well.
  auto full = [](std::string_view body) -> std::optional<stream::UsageStats> {
    auto parsed = util::parse_json(body);
    if (!parsed) return std::nullopt;
    return stream::usage_stats_from_payload(*parsed);
  };
  // A reply and what the scan should do with it. The expectation has three states: it must find
  // the usage, it must not, or, for payloads borrowed from the other tables, only the resulting
  // counts matter.
  struct Reply {
    std::string body;
    std::optional<bool> quick;  // whether the scan finds the usage (none: not asserted)
  };
  // Finding the usage and finding counts are different things: for {"usage":null} the scan must
  // succeed and return the text null. A count named twice inside the usage is still found, as the
  // text is handed on whole, but a usage named twice is not, since the scan would have to choose
  // between them.
  std::vector<Reply> replies = {
      // What providers send.
      {R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19,"prompt_tokens_details":{"cached_tokens":4}}})", true},
      {R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Hi"}],"usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":3,"output_tokens":7}})", true},
      {R"({"id":"resp_1","object":"response","output":[],"usage":{"input_tokens":9,"input_tokens_details":{"cached_tokens":2},"output_tokens":3,"total_tokens":12}})", true},
      {" \n{ \"usage\" : { \"prompt_tokens\" : 3 } } \n", true},
      // A usage of another kind, or counts that do not fit.
      {R"({"usage":null})", true},
      {R"({"usage":5})", true},
      {R"({"usage":"x"})", true},
      {R"({"usage":{"prompt_tokens":-3,"completion_tokens":1.5}})", true},
      {R"({"usage":{"prompt_tokens":1,"prompt_tokens":2}})", true},
      {R"({"usage":{"prompt_tokens":12345678901234567890}})", true},
      {R"({"usage":{"prompt_tokens":1e3}})", true},
      {R"({"usage":{"prompt_tokens":-9223372036854775808,"completion_tokens":9223372036854775807}})", true},
      {R"({"usage":{"prompt_tokens":123456789012345678901234567890}})", false},
      // The usage elsewhere, or named twice: the parsed reply decides.
      {R"({"response":{"usage":{"input_tokens":4,"output_tokens":2}}})", false},
      {R"({"message":{"usage":{"input_tokens":4,"output_tokens":2}}})", false},
      {R"({"input_tokens":4,"output_tokens":2})", false},
      {R"({"usage":{"input_tokens":1},"usage":{"input_tokens":2}})", false},
      {R"({"usage":{"input_tokens":1},"response":{"usage":{"input_tokens":2}}})", true},
      // Escapes, broken text, not JSON.
      {R"({"usage":{"prompt_tokens":3},"note":"caf\u00e9"})", true},
      {R"({"us\u0061ge":{"prompt_tokens":3}})", true},
      {R"({"usage":{"prompt_tokens":3},"us\u0061ge":{"prompt_tokens":4}})", false},
      {R"({"usage":{"pr\u006fmpt_tokens":3,"prompt_tokens_det\u0061ils":{"c\u0061ched_tokens":2}}})", true},
      {R"({"usage":{"prompt_tokens":3,"prompt_tok\u0065ns":4}})", true},
      {R"({"usage":{"prompt_tokens":3},"note":"\ud83d"})", false},
      {R"({"usage":{"prompt_tokens":3},"x":[1,]})", false},
      {R"({"usage":{"prompt_tokens":3,"x":tru}})", false},
      {"{\"usage\":{\"prompt_tokens\":3},\"x\":\"\xc0\x80\"}", false},
      {"\xEF\xBB\xBF{\"usage\":{\"prompt_tokens\":3}}", false},
      {R"({"usage":{"prompt_tokens":3}} x)", false},
      {R"({"usage":{"prompt_tokens":3},})", false},
      {R"({"usage":{"prompt_tokens":3})", false},
      {R"([{"usage":{"prompt_tokens":3}}])", false},
      {"", false},
      {"{\"usage\":" + nested(40) + "}", false},
      // A reply over 1 MiB: the parsed reply decides, so the parser's index of it is never built.
      {R"({"usage":{"prompt_tokens":3},"pad":")" + std::string(2 * 1024 * 1024, 'x') + R"("})", false},
  };
  // Adds the payload as it stands and, if it begins with a brace, once more with a usage put in
  // front, dropping its own brace. So {"choices":[]} becomes a sound object, {} gains a trailing
  // comma and must give no counts, and a payload with a usage of its own now names it twice.
  // Payloads that begin with white space, a byte order mark or a bracket go in only as they are.
  auto add = [&](const std::string& payload) {
    replies.push_back({payload, std::nullopt});
    if (payload.starts_with('{')) {
      replies.push_back({R"({"usage":{"prompt_tokens":5,"completion_tokens":2},)" + payload.substr(1), std::nullopt});
    }
  };
  for (const Case& c : cases()) add(c.payload);
  for (const Case& c : delta_cases()) add(c.payload);
  size_t quick = 0;
  for (const Reply& r : replies) {
    SCOPED_TRACE(r.body);
    // Asked for separately from the counts at the end of the loop, because equal counts alone
    // would not show whether the scan or the full parse had supplied them.
    const auto usage = stream::reply_usage_text(r.body);
    const bool found = usage.has_value();
    if (found) {
      // The text found is the member's whole value, which parses to what the reply's tree holds.
      const auto whole = util::parse_json(r.body);
      const auto value = util::parse_json(*usage);
      // A usage found in a reply that the parser refuses fails here and ends the test. This holds
      // for the borrowed payloads too, whose expectation is left open.
      ASSERT_TRUE(whole.has_value());
      ASSERT_TRUE(value.has_value()) << *usage;
      const util::Json* member = util::member(*whole, "usage");
      ASSERT_NE(member, nullptr);
      // Compares trees and not texts, so white space and escapes in the member do not matter. A
      // text cut short or running past the member's end would fail to parse above or give another
      // tree here.
      EXPECT_EQ(*value, *member);
    }
    if (r.quick) {
      EXPECT_EQ(found, *r.quick);
    }
    quick += found ? 1 : 0;
    EXPECT_EQ(stream::usage_stats_from_reply(r.body), full(r.body));
  }
  // Counts the scans that really found something. The comparison of counts would hold just as well
  // if the scan found nothing and the full parse answered each time, so this number is what shows
  // the quick way is in use.
  EXPECT_GT(quick, 40u);
}

}  // namespace
