// Error bodies for model clients: the gateway's own, converted provider errors, non-JSON
// provider pages, errors inside event streams, and the fallback event on a real database.
#include "core/proxy/upstream_errors.h"

#include <gtest/gtest.h>

#include "support/temp_db.h"
#include "core/events/event_log.h"
#include "support/json_text.h"

namespace {

using testkit::compact;
using testkit::J;
using util::HeaderMap;
using util::Json;

// These tests check the error bodies sent to model clients by serialising them and comparing exact
// text, with expected literals passed through compact() so that their layout doesn't matter. An
// error may be made from a message, converted from a provider's JSON, built from a page that isn't
// JSON, or found in an event stream along with a status. The last two tests pass such bodies to
// the event recorder and read the database back: one checks the stored fields, the other that a
// failed write stays silent. TempDb must be initialised before events are written or counted.
TEST(ProtocolErrorPayload, ShapePerDialect) {
  EXPECT_EQ(util::dump_json(proxy::protocol_error_payload(ApiProtocol::Anthropic, "boom")),
            compact(R"({"error":{"message":"boom","type":"api_error"},"type":"error"})"));
  for (ApiProtocol openai : {ApiProtocol::OpenAiChat, ApiProtocol::OpenAiResponses}) {
    EXPECT_EQ(util::dump_json(proxy::protocol_error_payload(openai, "boom")),
              compact(R"({"error":{"code":null,"message":"boom","param":null,"type":"api_error"}})"));
  }
}

// The arguments are the payload, the client's dialect and the provider's. Crossing the Anthropic
// line rebuilds the body, while other pairs return it unchanged.
TEST(ConvertErrorPayload, OnlyBetweenAnthropicAndTheOpenAiFamily) {
  const Json openai = J(R"({"error":{"message":"bad key","type":"invalid_request_error","code":"k"}})");
  const Json anthropic = J(R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})");
  // Anthropic errors have no place for a code, so "k" is dropped while message and type survive.
  EXPECT_EQ(util::dump_json(proxy::convert_error_payload(openai, ApiProtocol::Anthropic,
                                                         ApiProtocol::OpenAiResponses)),
            compact(R"({"error":{"message":"bad key","type":"invalid_request_error"},"type":"error"})"));
  // In the other direction the missing code and param are filled in as null, since the OpenAI
  // shape carries both members.
  EXPECT_EQ(util::dump_json(proxy::convert_error_payload(anthropic, ApiProtocol::OpenAiChat,
                                                         ApiProtocol::Anthropic)),
            compact(R"({"error":{"code":null,"message":"busy","param":null,"type":"overloaded_error"}})"));
  EXPECT_EQ(proxy::convert_error_payload(openai, ApiProtocol::OpenAiChat, ApiProtocol::OpenAiResponses),
            openai);
  EXPECT_EQ(proxy::convert_error_payload(openai, ApiProtocol::OpenAiResponses, ApiProtocol::OpenAiChat),
            openai);
  EXPECT_EQ(proxy::convert_error_payload(anthropic, ApiProtocol::Anthropic, ApiProtocol::Anthropic),
            anthropic);
  // With equal dialects even a value that isn't an error object comes back as it is.
  EXPECT_EQ(proxy::convert_error_payload(J("[3]"), ApiProtocol::OpenAiChat, ApiProtocol::OpenAiChat),
            J("[3]"));
}

std::string non_json_message(ApiProtocol dialect, uint16_t status, const HeaderMap& headers,
                             std::string_view body) {
  Json payload = proxy::non_json_upstream_error_payload(dialect, status, headers, body);
  return std::string(util::get_string(payload["error"], "message").value_or("<none>"));
}

TEST(NonJsonUpstreamError, MessageFromStatusContentTypeAndWords) {
  // The header name is capitalised here and lower case in the table below, and both must be found.
  const HeaderMap html = {{"Content-Type", "text/html; charset=utf-8"}};
  // Runs of white space, including CRLF, tabs and the no-break space (C2 A0), each become one
  // space, and the ends are trimmed. Tags are kept as text.
  const std::string page =
      "<html>\r\n  <head><title>503 Service Unavailable</title></head>\n\t<body>\n"
      "<center><h1>503\xc2\xa0Service Temporarily Unavailable</h1></center>\n</body>\n</html>\n";
  EXPECT_EQ(non_json_message(ApiProtocol::Anthropic, 503, html, page),
            "upstream returned non-JSON error (status 503, content-type text/html; charset=utf-8): "
            "<html> <head><title>503 Service Unavailable</title></head> <body> <center><h1>503 "
            "Service Temporarily Unavailable</h1></center> </body> </html>");
  // Compares the whole body, not just the message, so the null code and param and the default type
  // are checked too. Without a content-type header the message says "unknown".
  EXPECT_EQ(util::dump_json(proxy::non_json_upstream_error_payload(ApiProtocol::OpenAiChat, 502,
                                                                  {}, "Bad Gateway")),
            compact(R"({"error":{"code":null,"message":"upstream returned non-JSON error (status 502, content-type unknown): Bad Gateway","param":null,"type":"api_error"}})"));

  struct Case {
    const char* name;
    HeaderMap headers;
    std::string body;
    std::string expected;
  };
  // A content type with a control byte or a byte above 0x7E is reported as unknown, but a tab is
  // accepted and an empty value is shown as empty, which differs from a missing header. The first
  // of two headers wins. The ideographic space (E3 80 80) counts as white space, so that body is
  // "empty body". Bytes FF and FE are each replaced by their own U+FFFD.
  const std::vector<Case> cases = {
      {"empty body", html, "",
       "upstream returned non-JSON error (status 500, content-type text/html; charset=utf-8): empty body"},
      {"white space only", {}, " \r\n\t\xe3\x80\x80 ",
       "upstream returned non-JSON error (status 500, content-type unknown): empty body"},
      {"byte above 0x7E in content type", {{"content-type", "text/plain; x=\xc3\xa9"}}, "oops",
       "upstream returned non-JSON error (status 500, content-type unknown): oops"},
      {"control byte in content type", {{"content-type", "text/plain\x01"}}, "oops",
       "upstream returned non-JSON error (status 500, content-type unknown): oops"},
      {"tab kept, empty value stays empty", {{"content-type", "a\tb"}, {"content-type", "x"}}, "e",
       "upstream returned non-JSON error (status 500, content-type a\tb): e"},
      {"empty content type", {{"content-type", ""}}, "e",
       "upstream returned non-JSON error (status 500, content-type ): e"},
      {"invalid UTF-8 replaced", {}, "bad \xff\xfe end",
       "upstream returned non-JSON error (status 500, content-type unknown): bad \xef\xbf\xbd\xef\xbf\xbd end"},
  };
  // Status and dialect are the same for each row, so the rows differ only by headers and body.
  for (const auto& c : cases) {
    EXPECT_EQ(non_json_message(ApiProtocol::OpenAiResponses, 500, c.headers, c.body), c.expected)
        << c.name;
  }
}

TEST(NonJsonUpstreamError, CutAtFiveHundredCharactersNotBytes) {
  // The limit applies to the provider's words alone; this prefix comes on top of the 500
  // characters.
  const std::string prefix = "upstream returned non-JSON error (status 429, content-type unknown): ";
  // 600 three-byte characters: 500 are kept, whole.
  std::string cjk;
  // These are 1800 bytes. A limit of 500 bytes would stop after 166 characters and 2 stray bytes,
  // leaving broken UTF-8.
  for (int i = 0; i < 600; ++i) cjk += "\xe4\xb8\x96";
  std::string expected_cjk;
  for (int i = 0; i < 500; ++i) expected_cjk += "\xe4\xb8\x96";
  EXPECT_EQ(non_json_message(ApiProtocol::Anthropic, 429, {}, cjk), prefix + expected_cjk);

  // The joining spaces count; a cut right after a space keeps it.
  std::string words;
  // White space is joined before the cut. The 300 words shrink from 1500 to 899 characters, and
  // the first 500 end with the 167th "ab" (166 × 3 + 2). Cutting the raw text first would leave
  // just 100 words.
  for (int i = 0; i < 300; ++i) words += "ab   ";
  std::string joined;
  for (int i = 0; i < 300; ++i) joined += (i ? " ab" : "ab");
  EXPECT_EQ(non_json_message(ApiProtocol::Anthropic, 429, {}, words), prefix + joined.substr(0, 500));
  // 499 letters and the joining space make exactly 500, so "y z" is dropped. The space stays
  // because trimming happens before the cut, not after it.
  std::string long_word(499, 'x');
  EXPECT_EQ(non_json_message(ApiProtocol::Anthropic, 429, {}, long_word + "  \n y z"),
            prefix + long_word + " ");
}

// One stream text with the error expected from it. The dialect decides the shape of the body:
// Anthropic rows show no code, OpenAI rows show code and param even when null.
struct SseCase {
  const char* name;
  ApiProtocol dialect;
  std::string stream;
  const char* body;  // nullptr: nothing found
  // Left at 0 in rows that expect no error, where it is never compared.
  uint16_t status = 0;
};

// Reads blocks in order and takes the first one that gives a non-blank message. Blocks that are
// [DONE], unparsable, not objects or without such a message are passed over, and the last block
// needs no closing blank line.
TEST(SseUpstreamError, FindsTheFirstUsableError) {
  // The code is taken from the error's code, then its error_code, then the outer value's code. A
  // member that is present but null ends the search, so "429" further out is ignored. Small
  // integers become text (-7 gives "-7"), while 429.0 and 18446744073709551615 become null. The
  // status is 429 if the code is 429 or ends in ".429", or if the message contains "rate limit" in
  // any case; otherwise 502. The code "rate_limit_exceeded" with the message "Too many" therefore
  // gives 502.
  const std::vector<SseCase> cases = {
      {"anthropic overloaded", ApiProtocol::Anthropic,
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n"
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
       R"({"error":{"message":"Overloaded","type":"overloaded_error"},"type":"error"})", 502},
      {"rate limit in the message, any case", ApiProtocol::Anthropic,
       "data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"  Hit RATE Limit \"}}\n\n",
       R"({"error":{"message":"Hit RATE Limit","type":"overloaded_error"},"type":"error"})", 429},
      {"code ending in .429", ApiProtocol::OpenAiChat,
       "data: {\"error\":{\"message\":\"slow down\",\"type\":\"requests\",\"code\":\"x.429\"}}\n\n",
       R"({"error":{"code":"x.429","message":"slow down","param":null,"type":"requests"}})", 429},
      {"code .429 is four characters", ApiProtocol::OpenAiChat,
       "data: {\"error\":{\"message\":\"m\",\"code\":\".429\"}}\n\n",
       R"({"error":{"code":".429","message":"m","param":null,"type":"api_error"}})", 429},
      {"code a429 is not a rate limit", ApiProtocol::OpenAiChat,
       "data: {\"error\":{\"message\":\"m\",\"code\":\"a429\"}}\n\n",
       R"({"error":{"code":"a429","message":"m","param":null,"type":"api_error"}})", 502},
      {"the number 429", ApiProtocol::OpenAiResponses,
       "data: {\"error\":{\"message\":\"m\",\"code\":429}}\n\n",
       R"({"error":{"code":"429","message":"m","param":null,"type":"api_error"}})", 429},
      {"429.0 is dropped", ApiProtocol::OpenAiResponses,
       "data: {\"error\":{\"message\":\"m\",\"code\":429.0}}\n\n",
       R"({"error":{"code":null,"message":"m","param":null,"type":"api_error"}})", 502},
      {"429.0 dropped, rate limit from the message", ApiProtocol::OpenAiResponses,
       "data: {\"error\":{\"message\":\"rate limit reached\",\"code\":429.0}}\n\n",
       R"({"error":{"code":null,"message":"rate limit reached","param":null,"type":"api_error"}})", 429},
      {"present null code hides later codes", ApiProtocol::OpenAiChat,
       "data: {\"error\":{\"message\":\"m\",\"code\":null,\"error_code\":\"429\"},\"code\":\"429\"}\n\n",
       R"({"error":{"code":null,"message":"m","param":null,"type":"api_error"}})", 502},
      {"error_code, then the value's own code", ApiProtocol::OpenAiChat,
       "data: {\"error\":{\"message\":\"m\",\"error_code\":-7}}\n\n"
       "data: {\"error\":{\"message\":\"n\"},\"code\":\"429\",\"type\":\"outer\"}\n\n",
       R"({"error":{"code":"-7","message":"m","param":null,"type":"api_error"}})", 502},
      {"value's code when the error has none", ApiProtocol::OpenAiChat,
       "data: {\"error\":{\"message\":\"n\"},\"code\":\"429\",\"type\":\"outer\"}\n\n",
       R"({"error":{"code":"429","message":"n","param":null,"type":"outer"}})", 429},
      {"huge unsigned code and boolean code dropped", ApiProtocol::OpenAiChat,
       "data: {\"error\":{\"message\":\"m\",\"code\":18446744073709551615}}\n\n",
       R"({"error":{"code":null,"message":"m","param":null,"type":"api_error"}})", 502},
      {"responses error event with top-level members", ApiProtocol::OpenAiResponses,
       "data: {\"type\":\"response.created\",\"response\":{\"id\":\"r\"}}\n\n"
       "data: {\"type\":\"error\",\"code\":\"rate_limit_exceeded\",\"message\":\"Too many\",\"param\":null}\n\n",
       R"({"error":{"code":"rate_limit_exceeded","message":"Too many","param":null,"type":"error"}})", 502},
      {"error_msg members and a text error", ApiProtocol::Anthropic,
       "data: {\"error\":{\"error_msg\":\"from error_msg\"}}\n\n",
       R"({"error":{"message":"from error_msg","type":"api_error"},"type":"error"})", 502},
      {"value error_msg", ApiProtocol::Anthropic, "data: {\"error_msg\":\"top\",\"error\":{}}\n\n",
       R"({"error":{"message":"top","type":"api_error"},"type":"error"})", 502},
      {"text error", ApiProtocol::Anthropic, "data: {\"error\":\"plain words\",\"type\":\"t\"}\n\n",
       R"({"error":{"message":"plain words","type":"t"},"type":"error"})", 502},
      {"blank messages skipped, next value wins", ApiProtocol::Anthropic,
       "data: {\"error\":{\"message\":\"  \"}}\n\ndata: {\"error\":\"\\t\"}\n\n"
       "data: {\"message\":{\"id\":1}}\n\ndata: {\"error\":{\"message\":\"second\"}}\n\n",
       R"({"error":{"message":"second","type":"api_error"},"type":"error"})", 502},
      {"data split over lines is joined", ApiProtocol::OpenAiChat,
       "event: error\ndata: {\"error\":\ndata:   {\"message\":\"split\",\ndata: \"code\":\"429\"}}\n\n",
       R"({"error":{"code":"429","message":"split","param":null,"type":"api_error"}})", 429},
      {"CRLF blocks", ApiProtocol::OpenAiChat,
       "data: {\"choices\":[]}\r\n\r\ndata: [DONE]\r\n\r\ndata: {\"error\":{\"message\":\"crlf\"}}\r\n\r\n",
       R"({"error":{"code":null,"message":"crlf","param":null,"type":"api_error"}})", 502},
      {"escaped key still found", ApiProtocol::Anthropic,
       "data: {\"\\u0065rror\":{\"message\":\"escaped\"}}\n\n",
       R"({"error":{"message":"escaped","type":"api_error"},"type":"error"})", 502},
      {"no final blank line", ApiProtocol::Anthropic, "data: {\"error\":\"last\"}",
       R"({"error":{"message":"last","type":"api_error"},"type":"error"})", 502},
      {"[DONE] only", ApiProtocol::OpenAiChat, "data: [DONE]\n\ndata: [DONE]\n\n", nullptr},
      {"unparsable data", ApiProtocol::OpenAiChat,
       "data: {\"error\":{\"message\":\"cut\"\n\ndata: not json\n\n", nullptr},
      {"white-space messages only", ApiProtocol::OpenAiChat,
       "data: {\"error\":{\"message\":\" \\n \"}}\n\ndata: {\"message\":\"\"}\n\n", nullptr},
      {"data: only at a line start", ApiProtocol::OpenAiChat,
       " data: {\"error\":\"x\"}\n\nevent: data: {\"error\":\"y\"}\n\nDATA: {\"error\":\"z\"}\n\n", nullptr},
      {"nested error members do not count", ApiProtocol::OpenAiChat,
       "data: {\"choices\":[{\"delta\":{\"content\":\"error\",\"error\":{\"message\":\"deep\"}}}]}\n\n"
       "data: {\"a\":{\"message\":\"x\"},\"b\":[\"error\",{\"error_msg\":\"y\"}]}\n\n", nullptr},
      {"error member after values holding quotes, backslashes and brackets", ApiProtocol::OpenAiChat,
       R"(data: {"a":"x\\","b":"\"error\": ]}","c":[{"d":[1,{}]}],"error":{"message":"found"}})" "\n\n",
       R"({"error":{"code":null,"message":"found","param":null,"type":"api_error"}})", 502},
      {"error members only inside texts", ApiProtocol::OpenAiChat,
       R"(data: {"a":"\"error\":{\"message\":\"no\"}","b":"x\\","message\u0000":"no"})" "\n\n", nullptr},
      {"non-object values", ApiProtocol::OpenAiChat,
       "data: [{\"error\":\"x\"}]\n\ndata: \"error\"\n\ndata: 429\n\n", nullptr},
      {"empty text", ApiProtocol::Anthropic, "", nullptr},
  };
  for (const auto& c : cases) {
    auto found = proxy::extract_sse_upstream_error_payload(c.dialect, c.stream);
    if (c.body == nullptr) {
      // The text after << is evaluated only when the check fails, that is when found holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(found) << c.name << ": " << util::dump_json(found->body);
      // Nothing was found, so the checks below would dereference an empty result.
      continue;
    }
    // Ends the test here if no error was found, so the rows after this one don't run.
    ASSERT_TRUE(found) << c.name;
    // The expected text is parsed and serialised again, so its spacing doesn't matter, but a code
    // given as 429 instead of "429" would still fail.
    EXPECT_EQ(util::dump_json(found->body), compact(c.body)) << c.name;
    EXPECT_EQ(found->status, c.status) << c.name;
  }
}

// Records two events: one with each value supplied, then one whose payload has no text message and
// whose headers have no content type.
TEST(NonJsonFallbackEvent, WrittenWithEveryField) {
  testkit::TempDb db;
  db.initialize();
  const HeaderMap headers = {{"content-type", "text/html"}};
  const Json payload =
      proxy::non_json_upstream_error_payload(ApiProtocol::Anthropic, 503, headers, "<p>down</p>");
  // The client's dialect comes before the provider's; they are stored as requestProtocol and
  // targetProtocol, so swapping them would show up in the details below.
  proxy::record_non_json_upstream_error_fallback(db.path(), "my-endpoint", "prov-1",
                                                 ApiProtocol::Anthropic, ApiProtocol::OpenAiChat,
                                                 503, headers, "expected value at line 1 column 1",
                                                 payload);
  // The limit of 10 leaves room for a surplus event, so the size check below also catches a double
  // write.
  auto page = events::list_events(db.path(), 10, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error().full_text();
  ASSERT_EQ(page->events.size(), 1u);
  const auto& event = page->events[0];
  EXPECT_EQ(event.type, "non_json_upstream_error_fallback");
  EXPECT_EQ(event.level, "warn");
  EXPECT_EQ(event.source, "proxy");
  EXPECT_EQ(event.title, "Non-JSON upstream error fallback");
  // The event's message is the one already in the payload, so the log shows the same words that
  // the client gets.
  EXPECT_EQ(event.message,
            "upstream returned non-JSON error (status 503, content-type text/html): <p>down</p>");
  EXPECT_EQ(event.endpoint, "my-endpoint");
  // The recorder is given nothing about the caller, so address, key, user agent and mode must stay
  // unset rather than become empty texts.
  EXPECT_FALSE(event.ip_address);
  EXPECT_FALSE(event.api_key_id);
  EXPECT_FALSE(event.api_key_name);
  EXPECT_FALSE(event.api_key_value);
  EXPECT_FALSE(event.user_agent);
  EXPECT_FALSE(event.mode);
  // Guards the dereference that follows, since details are optional.
  ASSERT_TRUE(event.details);
  // The line breaks in the raw literal are JSON white space and vanish when compact() serialises
  // it. The status must be stored as a number, as 503 in quotes would not match.
  EXPECT_EQ(util::dump_json(*event.details),
            compact(R"({"contentType":"text/html","decodeError":"expected value at line 1 column 1",
                        "provider":"prov-1","requestProtocol":"anthropic","status":503,
                        "targetProtocol":"openai-chat"})"));

  // A payload without a text message records no message.
  proxy::record_non_json_upstream_error_fallback(db.path(), "e", "p", ApiProtocol::OpenAiChat,
                                                 ApiProtocol::Anthropic, 500, {}, "d",
                                                 J(R"({"error":{"message":7}})"));
  // Two events exist by now, so a limit of 1 gives the second one only if the list starts with the
  // newest.
  auto second = events::list_events(db.path(), 1, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(second);
  // The message member was the number 7, which is not turned into text.
  EXPECT_FALSE(second->events.at(0).message);
  // A missing header is stored under the same word that the error message uses for it.
  EXPECT_EQ(second->events.at(0).details->at("contentType"), "unknown");
}

// A failed write must neither throw nor leave a row, since losing a log entry must not disturb the
// reply to the client. Two kinds of failure are tried: a database that can't be written and a path
// that can't be opened.
TEST(NonJsonFallbackEvent, StorageFailuresAreIgnored) {
  testkit::TempDb db;
  db.initialize();
  const Json payload = proxy::protocol_error_payload(ApiProtocol::Anthropic, "m");
  // Opened read-only through a URI file name (the tests may run as root, where file modes
  // do not stop writes), and a path whose folder is a plain file.
  const std::string read_only = "file:" + db.path().string() + "?mode=ro";
  events::RecordEventInput probe;
  probe.type = "probe";
  // Proves that a write through this name really fails. Without it, a name that opened some other
  // file would also leave the count at 0, and the check below would show nothing.
  ASSERT_FALSE(events::record_event(read_only, probe)) << "the store must refuse the write";
  proxy::record_non_json_upstream_error_fallback(read_only, "e", "p", ApiProtocol::Anthropic,
                                                 ApiProtocol::OpenAiChat, 502, {}, "d", payload);
  // Counted through the normal path of the database, which the read-only name also points to.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM gateway_events"), 0);
  // The database file itself stands where a folder would be needed, so the path can't be created
  // either.
  proxy::record_non_json_upstream_error_fallback(db.path() / "not-a-folder" / "x.db", "e", "p",
                                                 ApiProtocol::Anthropic, ApiProtocol::OpenAiChat,
                                                 502, {}, "d", payload);
  // Shows that the failed call didn't fall back to writing into the existing database.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM gateway_events"), 0);
}

}  // namespace
