// Provider replies and client bodies that would take the gateway's memory, and replies that
// would act on a browser. A body, one event or one tool call's arguments past its bound ends
// the request with a 502 of the client's dialect (or that dialect's error event inside a
// stream already under way) and a row with the reason, while the process stays small; JSON
// that would cost its tree many times its size is never built (a 502 for a reply, a 400 for
// a client body); stored copies keep their first 32 MiB and say they were cut; provider
// headers that would open the gateway's origin to other sites, or have a browser render a
// provider's page as the gateway's, are not relayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <malloc.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/observability/payload.h"
#include "core/util/text.h"
#include "proxy_fixture.h"
#include "server/memory_trim.h"
#include "server/proxy/accounting.h"
#include "support/json_text.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (its header ships with clang, not with g++).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace proxy_test;

constexpr std::size_t kMiB = 1024 * 1024;
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
constexpr std::size_t kEndless = 1024 * kMiB;  // far more than any bound lets through

// The memory this process (gateway, fake provider and clients together) holds: its resident
// size, or under AddressSanitizer or ThreadSanitizer its live heap, since the sanitizers' shadow
// memory (and AddressSanitizer's quarantine of freed blocks) make the resident size say little
// about what the code keeps.
std::size_t resident_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#endif
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The bytes this process's heap holds live: what the code keeps, whatever the allocator keeps
// beside it for reuse. A slow reader's window is a few hundred kilobytes, well below what the
// resident size drifts by as the allocator's arenas keep and return freed pages.
std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
#endif
}

// Samples the resident size every few milliseconds until stopped; keeps the peak.
class PeakResident {
 public:
  PeakResident() : sampler_([this] {
      while (!stop_.load()) {
        peak_.store(std::max(peak_.load(), resident_bytes()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }) {}
  ~PeakResident() { stop(); }
  std::size_t stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread sampler_;
};

std::string chat_chunk(const std::string& delta) {
  return "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"m-test\","
         "\"choices\":[{\"index\":0,\"delta\":" +
         delta + ",\"finish_reason\":null}]}\n\n";
}

UpstreamAnswer event_stream(std::string first, std::string repeated) {
  UpstreamAnswer answer = UpstreamAnswer::sse(std::move(first));
  answer.then_repeat(std::move(repeated), kEndless);
  return answer;
}

const std::string kFragment(64 * 1024, 'x');

TEST(ProxyBounds, HostileRepliesEndWithTheStatedErrorAndTheProcessStaysSmall) {
  const std::string body_too_large = "upstream response body exceeds 64 MiB";
  const std::string event_too_large = "upstream stream event exceeds 16 MiB";
  const std::string arguments_too_large = "upstream tool call arguments exceed 16 MiB";
  struct Case {
    const char* name;
    const char* path;
    util::Json body;
    UpstreamAnswer answer;
    unsigned status;
    std::string error;     // the row's error
    std::string ending;    // what the client's body is or ends with
  };
  UpstreamAnswer endless_json = UpstreamAnswer::json(200, "{\"id\":\"");
  endless_json.then_repeat(kFragment, kEndless);
  const Case cases[] = {
      {"endless body, same dialect", "/v1/chat/completions", chat_body("m-test"), endless_json, 502,
       "failed to read upstream response: " + body_too_large,
       R"({"error":{"code":null,"message":"failed to read upstream response: upstream response body exceeds 64 MiB",)"
       R"("param":null,"type":"api_error"}})"},
      {"endless body, converted", "/v1/messages", anthropic_body("m-test"), endless_json, 502,
       "failed to read upstream response: " + body_too_large,
       R"({"error":{"message":"failed to read upstream response: upstream response body exceeds 64 MiB",)"
       R"("type":"api_error"},"type":"error"})"},
      {"endless stream collected into one reply", "/v1/messages", anthropic_body("replayed"),
       event_stream(chat_chunk(R"({"role":"assistant"})"), chat_chunk(R"({"content":")" + kFragment + "\"}")), 502,
       "failed to read upstream stream: " + body_too_large,
       R"({"error":{"message":"failed to read upstream stream: upstream response body exceeds 64 MiB",)"
       R"("type":"api_error"},"type":"error"})"},
      {"1 GB line, relayed stream", "/v1/chat/completions", chat_body("m-test", true),
       event_stream("data: {\"id\":\"", kFragment), 200, event_too_large,
       "\n\ndata: {\"error\":{\"code\":null,\"message\":\"upstream stream event exceeds 16 MiB\",\"param\":null,"
       "\"type\":\"api_error\"}}\n\n"},
      {"1 GB line, translated stream", "/v1/messages", anthropic_body("m-test", true),
       event_stream("data: {\"id\":\"", kFragment), 200, event_too_large,
       "event: error\ndata: {\"error\":{\"message\":\"upstream stream event exceeds 16 MiB\",\"type\":\"api_error\"},"
       "\"type\":\"error\"}\n\n"},
      {"endless tool arguments from a Chat provider", "/v1/messages", anthropic_body("m-test", true),
       event_stream(chat_chunk(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function",)"
                               R"("function":{"name":"write","arguments":""}}]})"),
                    chat_chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":")" + kFragment + "\"}}]}")),
       200, arguments_too_large,
       "event: error\ndata: {\"error\":{\"message\":\"upstream tool call arguments exceed 16 MiB\",\"type\":"
       "\"api_error\"},\"type\":\"error\"}\n\n"},
  };
  // The process keeps its memory as the gateway's own does: blocks of 8 MiB and more mapped
  // on their own and returned when freed (left to its defaults the allocator raises that
  // bound as large blocks are freed, and keeps what one case freed into the next one's peak).
  memory::tune_allocator(std::max(1u, std::thread::hardware_concurrency()));
  // Freed memory at the top of a heap goes back at once. The gateway keeps it while requests
  // come and gives it back when it goes quiet; here each case's new threads take the heaps
  // in turn, so every heap would keep the most any earlier case left on it, and the last
  // cases' peaks would measure the allocator's history rather than what the code holds.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyGateway gw(chat_and_claude);
    gw.fake().push(c.answer);
    PeakResident peak;
    auto request = gw.request(c.path, c.body);
    request.timeout = 300s;  // 16 MiB of tool arguments take a while through a sanitized build
    auto res = fetch(request);
    const std::size_t peak_bytes = peak.stop();

    EXPECT_EQ(res.status, c.status);
    ASSERT_GE(res.body.size(), c.ending.size());
    if (c.status == 502) {
      EXPECT_EQ(res.header("content-type"), "application/json");
      EXPECT_EQ(res.body, c.ending);
    } else {
      EXPECT_EQ(res.body.substr(res.body.size() - c.ending.size()), c.ending);
    }
    EXPECT_LT(peak_bytes, 200 * kMiB);
    // The gateway stopped reading: the provider saw its client leave long before the end.
    EXPECT_EQ(gw.fake().wait_for_end(0), testkit::AnswerEnd::client_left);
    EXPECT_LT(gw.fake().bytes_sent(0), kEndless / 4);

    const auto logs = gw.completed_logs(1);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].row.status_code, 502);
    EXPECT_EQ(logs[0].row.error, c.error);
    EXPECT_EQ(logs[0].row.error_source, "upstream");
    EXPECT_TRUE(wait_until([&] { return activity_idle(gw.state()); }));
  }
}

// A reply of empty values costs nlohmann's tree about 30 times its size. One the gateway must
// convert ends in a 502 of the client's dialect and a failed row, whatever its status; one it
// relays as it is goes out whole, without its usage. Nothing of it is built either way.
TEST(ProxyBounds, AReplyOfEmptyValuesIsNeverBuiltIntoATree) {
  const std::string values = testkit::repeated(R"({"id":"c1","object":"chat.completion","choices":[)", "{}", "]}", 16 * kMiB);
  const std::string refused = "failed to decode upstream JSON: JSON text holds too many values for its size";
  struct Case {
    const char* name;
    const char* path;
    util::Json body;
    unsigned upstream_status;
    unsigned status;
    std::string client_body;  // empty: the provider's body as it is
  };
  const Case cases[] = {
      {"converted", "/v1/messages", anthropic_body("m-test"), 200, 502,
       R"({"error":{"message":")" + refused + R"(","type":"api_error"},"type":"error"})"},
      {"converted provider error", "/v1/messages", anthropic_body("m-test"), 500, 502,
       R"({"error":{"message":")" + refused + R"(","type":"api_error"},"type":"error"})"},
      {"same dialect", "/v1/chat/completions", chat_body("m-test"), 200, 200, ""},
  };
  memory::tune_allocator(std::max(1u, std::thread::hardware_concurrency()));
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyGateway gw(chat_and_claude);
    gw.fake().push(UpstreamAnswer::json(c.upstream_status, values));
    const std::size_t before = resident_bytes();
    PeakResident peak;
    auto res = gw.post(c.path, c.body);
    const std::size_t peak_bytes = peak.stop();

    EXPECT_EQ(res.status, c.status);
    EXPECT_TRUE(res.body == (c.client_body.empty() ? values : c.client_body)) << res.body.substr(0, 200);
    // The provider's body, the copies the relay and the client make of it; no tree.
    EXPECT_LT(peak_bytes - std::min(before, peak_bytes), 10 * values.size());

    const auto logs = gw.completed_logs(1);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].row.status_code, c.status);
    if (c.status == 502) {
      EXPECT_EQ(logs[0].row.error, refused);
      EXPECT_EQ(logs[0].row.error_source, "upstream");
    } else {
      EXPECT_EQ(logs[0].row.error, std::nullopt);
    }
  }
}

// A client body of empty values just under the body limit: refused with a 400 of the client's
// dialect that says why, before its tree is built; as for any body that is not JSON, no row
// is written and nothing reaches the provider. Eight at once hold little more than their bytes.
TEST(ProxyBounds, AClientBodyOfEmptyValuesIsRefusedInItsDialect) {
  const std::string message = "request body holds too many JSON values for its size";
  const std::string anthropic =
      R"({"error":{"message":")" + message + R"(","type":"invalid_request_error"},"type":"error"})";
  const std::string openai =
      R"({"error":{"code":null,"message":")" + message + R"(","param":null,"type":"invalid_request_error"}})";
  struct Case {
    const char* path;
    std::string reply;
  };
  const Case cases[] = {
      {"/v1/messages", anthropic},
      {"/v1/messages/count_tokens", anthropic},
      {"/v1/chat/completions", openai},
      {"/v1/responses", openai},
  };
  const std::string body = testkit::repeated(R"({"model":"m-test","messages":[)", "[]", "]}", 4 * kMiB);
  memory::tune_allocator(std::max(1u, std::thread::hardware_concurrency()));
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  ProxyGateway gw(chat_and_claude);
  const std::size_t before = resident_bytes();
  PeakResident peak;
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      const Case& c = cases[i % std::size(cases)];
      auto request = gw.request(c.path, util::Json());
      request.body = body;
      request.timeout = 120s;
      auto res = fetch(request);
      EXPECT_EQ(res.status, 400) << c.path;
      EXPECT_EQ(res.body, c.reply) << c.path;
      EXPECT_EQ(res.header("content-type"), "application/json");
    });
  }
  for (auto& client : clients) client.join();
  const std::size_t peak_bytes = peak.stop();
  EXPECT_LT(peak_bytes - std::min(before, peak_bytes), 10 * 8 * body.size());
  EXPECT_TRUE(all_logs(gw.db()).empty());
  EXPECT_EQ(gw.fake().request_count(), 0u);
}

// Long answers that break no rule are relayed whole; only the copy kept in the request log is
// cut to its first 32 MiB, ends with the note, and is still valid text.
TEST(ProxyBounds, StoredCopiesKeepTheirFirst32MiBAndSaySo) {
  // Three-byte characters, so the cut point falls inside one unless it is moved.
  std::string text;
  while (text.size() < 64 * 1024) text += "\xe2\x82\xac";  // U+20AC
  // Events whose data is not JSON: the relay passes them on all the same, and the gateway's
  // watch of the stream gives up on each at its first byte, which keeps this test quick.
  const std::size_t events = 40 * kMiB / text.size();
  std::string stream = chat_chunk(R"({"role":"assistant","content":""})");
  for (std::size_t i = 0; i < events; ++i) stream += "data: " + text + "\n\n";
  stream += "data: [DONE]\n\n";

  ProxyGateway gw(chat_and_claude);
  gw.fake().push(UpstreamAnswer::sse(stream));
  auto request = gw.request("/v1/chat/completions", chat_body("m-test", true));
  request.timeout = 300s;  // 40 MiB through a sanitized build on a busy machine
  auto res = fetch(request);
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.body.size(), stream.size());
  EXPECT_TRUE(res.body == stream);  // the client gets every byte (not printed: 40 MiB)

  const auto logs = gw.completed_logs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].row.status_code, 200);
  ASSERT_TRUE(logs[0].payload && logs[0].payload->client_response);
  const std::string& stored = *logs[0].payload->client_response;  // absent if it were not valid UTF-8
  const std::string note(observability::kPayloadCutNote);
  ASSERT_GT(stored.size(), note.size());
  EXPECT_LE(stored.size() - note.size(), observability::kMaxStoredPayloadBytes);
  EXPECT_GT(stored.size() - note.size(), observability::kMaxStoredPayloadBytes - 4);
  EXPECT_EQ(stored.substr(stored.size() - note.size()), note);
  EXPECT_EQ(stored.substr(0, 4096), stream.substr(0, 4096));
  EXPECT_TRUE(stored == observability::stored_payload_text(stream));  // not printed: 32 MiB
}

// A whole reply past the bound is relayed whole, and its stored copy is exactly its first
// 32 MiB made valid text, a character at the bound left out whole, and the note: the client's
// copy of a reply relayed as it came (with a byte that is not UTF-8), and the provider's of a
// converted one.
TEST(ProxyBounds, WholeRepliesPastTheBoundAreStoredAsTheirFirst32MiB) {
  // A Chat reply whose content is three-byte characters, padded so that the bound falls one
  // byte into one of them in the stored text.
  auto reply = [](std::string_view odd) {
    const std::string head =
        R"({"id":"c1","object":"chat.completion","created":1,"model":"m-test","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":")";
    const std::string tail = R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,)"
                             R"("total_tokens":2}})";
    std::string chars;
    while (chars.size() < 33 * kMiB) chars += "\xe2\x82\xac";
    for (std::string pad;; pad += 'a') {
      std::string body = head + std::string(odd) + pad + chars + tail;
      const std::string text = util::utf8_lossy(body);
      if ((static_cast<unsigned char>(text[observability::kMaxStoredPayloadBytes]) & 0xC0) == 0x80 &&
          (static_cast<unsigned char>(text[observability::kMaxStoredPayloadBytes - 1]) & 0xC0) != 0x80) {
        return body;
      }
    }
  };
  struct Case {
    const char* name;
    const char* path;
    util::Json request;
    std::string body;
    bool converted;  // else relayed as it came
  };
  const Case cases[] = {
      {"relayed as it came", "/v1/chat/completions", chat_body("m-test"), reply("\xff"), false},
      {"converted", "/v1/messages", anthropic_body("m-test"), reply(""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyGateway gw(chat_and_claude);
    gw.fake().push(UpstreamAnswer::json(200, c.body));
    auto request = gw.request(c.path, c.request);
    request.timeout = 300s;  // 33 MiB through a sanitized build on a busy machine
    auto res = fetch(request);
    EXPECT_EQ(res.status, 200) << res.error;
    if (!c.converted) {
      EXPECT_TRUE(res.body == c.body);  // every byte (not printed: 33 MiB)
    }

    const auto logs = gw.completed_logs(1);
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_TRUE(logs[0].payload);
    const auto& stored = c.converted ? logs[0].payload->upstream_response : logs[0].payload->client_response;
    ASSERT_TRUE(stored);
    const std::string expected = observability::stored_payload_text(util::utf8_lossy(c.body));
    EXPECT_EQ(stored->size(), expected.size());
    EXPECT_TRUE(*stored == expected);  // not printed: 32 MiB
    EXPECT_EQ(expected.size(), observability::kMaxStoredPayloadBytes - 1 + observability::kPayloadCutNote.size());
  }
}

// A long answer that breaks no rule, translated: the client gets all of it, both stored copies
// keep their first 32 MiB, and what the gateway holds for them (the collapses of the two texts
// into the stored replies included) stops growing there. The fake sends the answer (192 MiB)
// piece by piece and the client reads it as it arrives, so no one holds it whole.
TEST(ProxyBounds, ALongTranslatedStreamHoldsNoMoreThanItsStoredCopies) {
  const std::string piece = chat_chunk(R"({"content":")" + std::string(16 * 1024, 'x') + "\"}");
  UpstreamAnswer answer = UpstreamAnswer::sse(chat_chunk(R"({"role":"assistant","content":""})"));
  answer.then_repeat(piece, (192 * kMiB / piece.size()) * piece.size());
  memory::tune_allocator(std::max(1u, std::thread::hardware_concurrency()));
  mallopt(M_TRIM_THRESHOLD, 1 << 20);  // as in the hostile cases above

  ProxyGateway gw(chat_and_claude);
  gw.fake().push(std::move(answer));
  PeakResident peak;
  auto request = gw.request("/v1/messages", anthropic_body("m-test", true));
  request.timeout = 300s;  // 192 MiB through a sanitized build on a busy machine
  std::size_t received = 0;
  std::string tail;
  request.on_chunk = [&](std::string_view bytes) {
    received += bytes.size();
    tail.append(bytes);
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    return true;
  };
  auto res = fetch(request);
  const std::size_t peak_bytes = peak.stop();
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_GT(received, 150 * kMiB);
  EXPECT_NE(tail.find("event: message_stop"), std::string::npos) << tail;
  // Each capture keeps up to 32 MiB, and the collapse of its text as much until the cut, in
  // strings that double as they grow: 150-230 MiB with the process's own, as the capture's
  // compaction and the growth steps fall. Collapses that went on with the answer took the
  // process to 480 MiB (720 MiB under AddressSanitizer).
  EXPECT_LT(peak_bytes, 320 * kMiB);

  const auto logs = gw.completed_logs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].row.status_code, 200);
  ASSERT_TRUE(logs[0].payload);
  const std::string note(observability::kPayloadCutNote);
  for (const auto* stored : {&logs[0].payload->upstream_response, &logs[0].payload->client_response}) {
    ASSERT_TRUE(stored->has_value());
    ASSERT_GT((*stored)->size(), note.size());
    EXPECT_EQ((*stored)->substr((*stored)->size() - note.size()), note);
  }
}

// The body of an HTTP/1.1 reply as read off the socket: the head dropped, chunked framing undone.
std::string dechunked_body(std::string_view reply) {
  std::string body;
  std::size_t at = reply.find("\r\n\r\n");
  if (at == std::string_view::npos) return body;
  at += 4;
  for (;;) {
    const std::size_t line_end = reply.find("\r\n", at);
    if (line_end == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(reply.substr(at, line_end - at)), nullptr, 16);
    if (size == 0) break;
    body.append(reply.substr(line_end + 2, size));
    at = line_end + 2 + size + 2;
  }
  return body;
}

// The texts of a translated stream's text deltas, joined (the test's texts hold no quote or
// backslash).
std::string joined_text_deltas(std::string_view stream) {
  std::string text;
  constexpr std::string_view kDelta = R"("delta":{"text":")";
  for (std::size_t at = stream.find(kDelta); at != std::string_view::npos; at = stream.find(kDelta, at)) {
    at += kDelta.size();
    const std::size_t end = stream.find('"', at);
    if (end == std::string_view::npos) break;
    text.append(stream.substr(at, end - at));
    at = end;
  }
  return text;
}

// A client that stops reading holds the gateway to a window of its stream, however the stream
// reaches it: the provider is read no further, the stored copies keep what was relayed
// compressed, and the collapse of the answer into the stored reply lets go of its text instead
// of holding all of it. When the client reads again the stream arrives whole (byte for byte
// when relayed in its own dialect), and the stored reply is complete.
TEST(ProxyBounds, AClientThatStopsReadingHoldsTheGatewayToAWindowOfItsStream) {
  // 24 MiB of Chat chunks of 1 KiB of text each, sent in 64 KiB pieces. The client takes the
  // first 8 MiB as fast as they come, then nothing until the provider has stopped sending.
  std::string words;
  for (int i = 0; words.size() < 1024; ++i) words += "word" + std::to_string(i) + ' ';
  words.resize(1024);
  std::string stream = chat_chunk(R"({"role":"assistant","content":""})");
  std::string content;
  while (stream.size() < 24 * kMiB) {
    stream += chat_chunk(R"({"content":")" + words + "\"}");
    content += words;
  }
  stream += "data: [DONE]\n\n";
  std::vector<std::size_t> cuts;
  for (std::size_t at = 64 * 1024; at < stream.size(); at += 64 * 1024) cuts.push_back(at);
  // What the stored copy of the text relayed until the client stopped keeps compressed: its
  // blocks of text, each compressed on its own.
  std::size_t compressed_copy = 0;
  for (std::size_t at = 0; at < 8 * kMiB; at += observability::PayloadCapture::kLargestOpenBlockBytes) {
    compressed_copy += observability::compress_payload(
                           std::string_view(stream).substr(at, observability::PayloadCapture::kLargestOpenBlockBytes))
                           ->size();
  }
  memory::tune_allocator(std::max(1u, std::thread::hardware_concurrency()));
  mallopt(M_TRIM_THRESHOLD, 1 << 20);  // as in the cases above

  struct Case {
    const char* name;
    const char* path;
    util::Json body;
    bool same_dialect;
  };
  util::Json asks_usage = chat_body("m-test", true);
  asks_usage["stream_options"] = {{"include_usage", true}};
  const Case cases[] = {
      // The provider's bytes go out as they came.
      {"relayed as it came", "/v1/chat/completions", asks_usage, true},
      // A client that did not ask for usage is sent the events without the usage chunk.
      {"relayed without the usage chunk", "/v1/chat/completions", chat_body("m-test", true), true},
      // Translated: the Chat provider's text and the client's are both stored.
      {"translated", "/v1/messages", anthropic_body("m-test", true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyGateway gw(chat_and_claude);
    gw.fake().push(UpstreamAnswer::sse(stream, cuts));
    const std::size_t before = live_heap_bytes();
    testkit::RawConnection client(gw.gateway().server().port(), 64 * 1024);
    ASSERT_TRUE(client.connected());
    const std::string body = util::dump_json(c.body);
    ASSERT_TRUE(client.send(std::string("POST ") + c.path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Connection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    std::string reply = client.read_at_least(8 * kMiB, 120s);
    ASSERT_GE(reply.size(), 8 * kMiB);

    // The provider has stopped once what it sent stays the same for half a second.
    std::size_t sent = 0;
    auto sent_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
          const std::size_t now = gw.fake().bytes_sent(0);
          if (now != sent) {
            sent = now;
            sent_since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - sent_since > 500ms;
        },
        120s));
    // The process's growth, less the client's own copy of what it read.
    const std::size_t now = live_heap_bytes();
    const std::size_t grown = now - std::min(before, now);
    const std::size_t held = grown - std::min(grown, reply.capacity());
    // What the kernel's socket buffers hold lies between the client and the provider: the
    // provider stopped well before the end, with the client far behind it.
    EXPECT_LT(sent, stream.size() - 4 * kMiB);
    // The gateway's own share beyond the stored copies' compressed text: the piece it is
    // writing and the provider's reply paused beside it (64 KiB each), the stored copies'
    // newest uncompressed text, the slice of the stream read for the client, the connection's
    // and the request's state. Holding the collapsed answer as it grew took 8 MiB and more;
    // the pieces paused at 256 KiB in strings grown twice over, the piece read whole for the
    // client, the stored copies' newest 256 KiB and a given-up collapse's frames took 1.9 to
    // 2.7 MiB. Now 0.7 to 1 MiB. Under ThreadSanitizer, whose allocator and pace shift what
    // this process (the fake provider included) holds at the moment, it was seen at 1.24 MiB on
    // a quiet machine and past the bound on a busy one: there the bound is left to the other
    // builds, and the stream and its stored copies are still checked whole.
    if (!kUnderThreadSanitizer) {
      EXPECT_LT(held, compressed_copy * (c.same_dialect ? 1 : 2) + 5 * kMiB / 4)
          << held << " bytes held, " << compressed_copy << " of them the stored copy's compressed text";
    }

    reply += client.read_until_close(120s);
    const std::string relayed = dechunked_body(reply);
    if (c.same_dialect) {
      EXPECT_EQ(relayed.size(), stream.size());
      EXPECT_TRUE(relayed == stream);  // byte for byte (not printed: 24 MiB)
    } else {
      EXPECT_NE(relayed.find("event: message_stop"), std::string::npos);
      EXPECT_TRUE(joined_text_deltas(relayed) == content);
    }

    const auto logs = gw.completed_logs(1);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].row.status_code, 200);
    ASSERT_TRUE(logs[0].payload && logs[0].payload->client_response);
    const util::Json stored = testkit::J(*logs[0].payload->client_response);
    if (c.same_dialect) {
      EXPECT_TRUE(stored["choices"][0]["message"]["content"] == content);
    } else {
      EXPECT_TRUE(stored["content"][0]["text"] == content);
      ASSERT_TRUE(logs[0].payload->upstream_response);
      EXPECT_TRUE(testkit::J(*logs[0].payload->upstream_response)["choices"][0]["message"]["content"] == content);
    }
  }
}

// Long streams that end together are made into their stored replies one at a time: shaping
// one holds some three times its text, and the log writer's helper threads prepare a batch side
// by side, so three long streams of slow clients ending at once held three times that. Here
// the stored bodies of three finished 8 MiB Chat streams are prepared on three threads at once;
// what the process holds meanwhile stays near what preparing one alone holds.
TEST(ProxyBounds, LongStreamsEndingTogetherAreShapedOneAtATime) {
  std::string words;
  for (int i = 0; words.size() < 1024; ++i) words += "word" + std::to_string(i) + ' ';
  words.resize(1024);
  std::string stream = chat_chunk(R"({"role":"assistant","content":""})");
  while (stream.size() < 8 * kMiB) stream += chat_chunk(R"({"content":")" + words + "\"}");
  stream += "data: [DONE]\n\n";
  memory::tune_allocator(std::max(1u, std::thread::hardware_concurrency()));
  mallopt(M_TRIM_THRESHOLD, 1 << 20);  // as in the cases above

  road::StreamingLogContext context;
  context.store_response = true;
  // The prepare step of a finished stream's accounting, its text held as a relay's capture.
  auto prepare_step = [&] {
    road::ReplyOutcome outcome;
    outcome.result.status = 200;
    outcome.client_capture.emplace(std::chrono::seconds(0));
    for (std::size_t at = 0; at < stream.size(); at += 64 * 1024) {
      outcome.client_capture->append(std::string_view(stream).substr(at, 64 * 1024));
    }
    auto operations = road::stream_accounting(context, ApiProtocol::OpenAiChat, std::move(outcome));
    return std::move(operations.front().prepare);
  };
  // The peak growth while `steps` run on a thread each, started together.
  auto peak_growth = [&](std::vector<std::function<void()>> steps) {
    const std::size_t before = resident_bytes();
    PeakResident peak;
    const std::size_t count = steps.size();
    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> threads;
    for (auto& step : steps) {
      threads.emplace_back([&ready, count, step = std::move(step)]() mutable {
        ready.fetch_add(1);
        while (ready.load() < count) std::this_thread::yield();
        step();
        step = nullptr;  // the prepared bodies go with the step
      });
    }
    for (auto& thread : threads) thread.join();
    const std::size_t top = peak.stop();
    return top - std::min(top, before);
  };

  std::vector<std::function<void()>> one;
  one.push_back(prepare_step());
  const std::size_t alone = peak_growth(std::move(one));
  std::vector<std::function<void()>> three;
  for (int i = 0; i < 3; ++i) three.push_back(prepare_step());
  const std::size_t together = peak_growth(std::move(three));
  EXPECT_GT(alone, 2 * stream.size());  // the shaping of one holds its text twice and more
  EXPECT_LT(together, alone + alone / 2) << together << " bytes held at once, " << alone << " for one alone";
}

TEST(ProxyBounds, ProviderHeadersThatWouldActOnABrowserAreNotRelayed) {
  struct Case {
    const char* name;
    std::optional<std::string> content_type;  // the provider's
    bool stream;
    std::string expected_type;
    bool nosniff;
  };
  const Case cases[] = {
      {"JSON", "application/json", false, "application/json", false},
      {"JSON with parameters", "application/json; charset=utf-8", false, "application/json; charset=utf-8", false},
      {"a +json type", "application/problem+json", false, "application/problem+json", false},
      {"an HTML page", "text/html", false, "text/plain", true},
      {"an HTML page in upper case", "TEXT/HTML; charset=utf-8", false, "text/plain", true},
      {"SVG", "image/svg+xml", false, "text/plain", true},
      {"no content type", std::nullopt, false, "text/plain", true},
      {"an event stream", "text/event-stream", true, "text/event-stream", false},
      {"an HTML page as a stream", "text/html", true, "text/plain", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyGateway gw(chat_and_claude);
    UpstreamAnswer answer = c.stream ? UpstreamAnswer::sse("data: [DONE]\n\n")
                                     : UpstreamAnswer::text(200, R"({"id":"c1","choices":[]})", "");
    answer.headers.clear();
    if (c.content_type) answer.header("content-type", *c.content_type);
    answer.header("access-control-allow-origin", "*")
        .header("Access-Control-Allow-Credentials", "true")
        .header("access-control-expose-headers", "x-request-id")
        .header("x-content-type-options", "sniff-away")
        .header("x-request-id", "req_1");
    gw.fake().push(answer);
    auto res = gw.post("/v1/chat/completions", chat_body("m-test", c.stream));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), c.expected_type);
    EXPECT_EQ(res.header("x-request-id"), "req_1");
    for (const auto& [name, value] : res.headers) EXPECT_FALSE(name.starts_with("access-control-")) << name;
    if (c.nosniff) {
      EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
    } else {
      EXPECT_EQ(res.header("x-content-type-options"), "sniff-away");  // the provider's own
    }
  }
}

}  // namespace
