// The relay's one reader of a provider stream: framing and parsing each event once must give
// exactly what the observer and the translator give when each reads the text on its own,
// wherever the text is cut into pieces, and the events it skips parsing must be ones that
// change nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/stream/materialize.h"
#include "core/stream/observer.h"
#include "core/stream/relayed_stream.h"
#include "core/stream/transformer.h"
#include "core/util/json.h"
#include "stream_fixture.h"
#include "support/random_json.h"

namespace {

using stream::RelayedStream;
using stream_test::data;
using stream::SseStreamObserver;

// What a relay learns from a stream: usage, first output (reported once), end, error and
// where the error event ended in the piece that held it, and what the client is sent.
struct Seen {
  stream::UsageState usage;
  int first_reports = 0;
  bool terminal = false;
  std::optional<std::string> error;
  std::vector<size_t> error_ends;
  std::string client;
  bool operator==(const Seen&) const = default;
};

void note(Seen& seen, SseStreamObserver::Flags flags) {
  seen.first_reports += flags.first ? 1 : 0;
  seen.terminal = seen.terminal || flags.second;
}

void note_end(Seen& seen, const SseStreamObserver& observer) {
  seen.usage = observer.usage();
  if (observer.error()) seen.error = observer.error()->message;
}

std::vector<std::string_view> pieces_of(std::string_view text, std::vector<size_t> cuts) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (size_t cut : cuts) {
    if (cut < from || cut > text.size()) continue;
    pieces.push_back(text.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

// The relay as it ran before the shared reader: the observer reads each piece, the piece is
// cut after an error event, the translator reads what is left; at the end both finish.
Seen read_separately(ApiProtocol upstream, std::optional<stream::CrossProtocolStreamTransformer> translator,
                     const std::vector<std::string_view>& pieces) {
  SseStreamObserver observer(upstream);
  Seen seen;
  for (std::string_view piece : pieces) {
    if (observer.error()) break;
    note(seen, observer.push(piece));
    if (observer.error()) {
      seen.error_ends.push_back(observer.error_end());
      piece = piece.substr(0, std::min(piece.size(), observer.error_end()));
    }
    if (translator) {
      for (const std::string& frame : translator->push(piece)) seen.client += frame;
    }
  }
  if (!observer.error()) {
    note(seen, observer.finish());
    if (translator) {
      for (const std::string& frame : translator->finish()) seen.client += frame;
    }
  }
  note_end(seen, observer);
  return seen;
}

Seen read_shared(ApiProtocol upstream, std::optional<stream::CrossProtocolStreamTransformer> translator,
                 const std::vector<std::string_view>& pieces) {
  RelayedStream reader(upstream, std::move(translator));
  Seen seen;
  std::string out;
  for (std::string_view piece : pieces) {
    if (reader.observer().error()) break;
    note(seen, reader.push(piece, out));
    if (reader.observer().error()) seen.error_ends.push_back(reader.observer().error_end());
  }
  if (!reader.observer().error()) note(seen, reader.finish(out));
  seen.client = out;
  note_end(seen, reader.observer());
  return seen;
}

// Every translation fixture, whole and cut in two at every fifth byte, read both ways.
TEST(RelayedStream, TranslatedFixturesReadOnceGiveWhatSeparateReadersGive) {
  struct Folder {
    const char* name;
    ApiProtocol client;
    ApiProtocol upstream;
  };
  const Folder folders[] = {
      {"chat_to_anthropic", ApiProtocol::Anthropic, ApiProtocol::OpenAiChat},
      {"anthropic_to_chat", ApiProtocol::OpenAiChat, ApiProtocol::Anthropic},
      {"responses_to_anthropic", ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses},
      {"anthropic_to_responses", ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic},
  };
  for (const Folder& folder : folders) {
    for (const auto& input : stream_test::fixture_inputs(folder.name)) {
      SCOPED_TRACE(input.filename().string());
      const std::string text = stream_test::read_file(input);
      auto translator = [&] {
        return *stream::CrossProtocolStreamTransformer::create(folder.client, folder.upstream, "client-model",
                                                            stream_test::fixed_stamps());
      };
      for (size_t cut = 0; cut <= text.size(); cut += 5) {
        const auto pieces = pieces_of(text, {cut});
        const Seen shared = read_shared(folder.upstream, translator(), pieces);
        ASSERT_EQ(shared, read_separately(folder.upstream, translator(), pieces)) << "cut at " << cut;
        EXPECT_LE(shared.first_reports, 1);
      }
    }
  }
}

// A same-dialect relay parses only events the observer needs. Streams built to tempt the
// cheap test into a wrong skip (a usage or finish reason that is not null, a member name
// spelled with an escape, an error, a usage chunk after null usages) are read event by event
// and whole: the observer must see exactly what it sees reading every event.
TEST(RelayedStream, PlainRelaySkipsOnlyEventsThatChangeNothing) {
  const std::string chat_head = R"({"id":"c","choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":null}],"usage":null})";
  struct Case {
    const char* name;
    ApiProtocol protocol;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"chat usage after null usages", ApiProtocol::OpenAiChat,
       {data(chat_head), data(chat_head),
        data(R"({"choices":[{"index":0,"delta":{},"finish_reason" : "stop"}],"usage":null})"),
        data(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})"),
        data(R"({"choices":[{"index":0,"delta":{"content":"late"},"finish_reason":null}],"usage":null})"),
        "data: [DONE]\n\n"}},
      {"chat usage spelled with an escape", ApiProtocol::OpenAiChat,
       {data(chat_head), data(R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":null}],"us\u0061ge":{"prompt_tokens":5}})"),
        data(R"({"choices":[{"index":0,"delta":{"content":"y"},"fin\u0069sh_reason":"length"}]})")}},
      {"chat words inside text", ApiProtocol::OpenAiChat,
       {data(chat_head), data(R"({"choices":[{"index":0,"delta":{"content":"the \"usage\":null and \"finish_reason\":null"},"finish_reason":null}]})"),
        data(R"({"choices":[{"index":0,"delta":{"content":"usage"},"finish_reason":null}],"usage":{"prompt_tokens":2}})")}},
      {"chat error after output", ApiProtocol::OpenAiChat,
       {data(chat_head), data(R"({"error":{"message":"boom","type":"server_error"}})"), data(chat_head)}},
      {"anthropic usage and end", ApiProtocol::Anthropic,
       {"event: message_start\n" + data(R"({"type":"message_start","message":{"usage":{"input_tokens":9,"output_tokens":1}}})"),
        "event: content_block_delta\n" + data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})"),
        "event: content_block_delta\n" + data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}})"),
        "event: message_delta\n" + data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4}})"),
        "event: message_stop\n" + data(R"({"type":"m\u0065ssage_stop"})")}},
      {"anthropic error after output", ApiProtocol::Anthropic,
       {"event: content_block_delta\n" + data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})"),
        "event: error\n" + data(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")}},
      {"responses end", ApiProtocol::OpenAiResponses,
       {data(R"({"type":"response.output_text.delta","delta":"a"})"), data(R"({"type":"response.output_text.delta","delta":"b"})"),
        data(R"({"type":"response.completed","response":{"usage":{"input_tokens":3,"output_tokens":2}}})")}},
      {"responses failed", ApiProtocol::OpenAiResponses,
       {data(R"({"type":"response.output_text.delta","delta":"a"})"),
        data(R"({"type":"response.failed","response":{"error":{"code":"x","message":"bad"}}})")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    std::vector<size_t> event_ends;
    for (const std::string& event : c.events) {
      text += event;
      event_ends.push_back(text.size());
    }
    for (const auto& pieces : {pieces_of(text, event_ends), pieces_of(text, {})}) {
      EXPECT_EQ(read_shared(c.protocol, std::nullopt, pieces), read_separately(c.protocol, std::nullopt, pieces));
    }
  }
}

// Hiding the usage chunk: every event goes out as it came except the Chat chunk that carries
// only usage, wherever the pieces are cut; its usage still counts.
TEST(RelayedStream, HiddenUsageChunkIsLeftOutOnly) {
  const std::string kept =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"},\"finish_reason\":null}],\"usage\":null}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":null}\n\n";
  const std::string usage_chunk = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n";
  const std::string text = kept + usage_chunk + "data: [DONE]\n\n";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    RelayedStream reader(ApiProtocol::OpenAiChat, std::nullopt, true);
    std::string out;
    (void)reader.push(std::string_view(text).substr(0, cut), out);
    (void)reader.push(std::string_view(text).substr(cut), out);
    (void)reader.finish(out);
    ASSERT_EQ(out, kept + "data: [DONE]\n\n") << "cut at " << cut;
    EXPECT_EQ(reader.observer().usage_stats().input_tokens, 7);
    EXPECT_EQ(reader.observer().usage_stats().output_tokens, 3);
  }
}

// The stored copy of a relayed stream: the collapse the relay fed event by event, given the
// text the relay kept, must be exactly the collapse of that whole text read afresh.
struct KeptStream {
  std::string text;
  // Handed over by the relay; reply_for is still to be called.
  std::shared_ptr<stream::StreamCollapse> collapse;
  // Translating: everything the client was given, and the collapse the relay fed with it.
  std::string client_text;
  std::shared_ptr<stream::StreamCollapse> client_collapse;
};

// The provider's `text` pushed in pieces of `piece` bytes up to `stop`; a stream stopped short
// never finishes (the client left). The text kept is what a relay stores: the client's bytes
// when usage chunks are hidden, else the provider's pieces, the one with the error event cut
// after it.
KeptStream relay_and_keep(ApiProtocol upstream, std::optional<stream::CrossProtocolStreamTransformer> translator,
                          bool hide_usage, std::string_view text, size_t stop, size_t piece) {
  auto collapse = std::make_shared<stream::StreamCollapse>(upstream, stream_test::fixed_stamps());
  std::shared_ptr<stream::StreamCollapse> client_collapse;
  if (translator) {
    client_collapse = std::make_shared<stream::StreamCollapse>(translator->client_protocol(), stream_test::fixed_stamps());
  }
  RelayedStream reader(upstream, std::move(translator), hide_usage);
  reader.collect(collapse);
  reader.collect_client(client_collapse);
  KeptStream kept;
  std::string out;
  for (size_t from = 0; from < stop && !reader.observer().error(); from += piece) {
    std::string_view chunk = text.substr(from, std::min(piece, stop - from));
    out.clear();
    (void)reader.push(chunk, out);
    if (reader.observer().error()) chunk = chunk.substr(0, std::min(chunk.size(), reader.observer().error_end()));
    kept.text += hide_usage ? std::string_view(out) : chunk;
    kept.client_text += out;
  }
  if (stop == text.size() && !reader.observer().error()) {
    out.clear();
    (void)reader.finish(out);
    if (hide_usage) kept.text += out;
    kept.client_text += out;
  }
  collapse->close();
  kept.collapse = std::move(collapse);
  if (client_collapse) client_collapse->close();
  kept.client_collapse = std::move(client_collapse);
  return kept;
}

// The reply of `collapse` for `text` is exactly the whole text's, and, when the collapse was
// fed all of it (a translated stream's client frames), it stands for every complete event of the
// text: handed the text with that part blanked out it still gives the whole reply.
void expect_collapse_of(const std::function<KeptStream()>& relay, bool client, ApiProtocol protocol, bool fed,
                        const std::string& where) {
  const KeptStream kept = relay();
  const std::string& text = client ? kept.client_text : kept.text;
  auto& collapse = client ? kept.client_collapse : kept.collapse;
  const auto collapsed = collapse->reply_for(text);
  const auto whole = stream::materialize_stream_response(protocol, text, stream_test::fixed_stamps());
  ASSERT_EQ(collapsed.has_value(), whole.has_value()) << where;
  if (!whole) return;
  ASSERT_EQ(*collapsed, *whole) << where;
  if (!fed) return;
  const KeptStream again = relay();
  std::string blanked = client ? again.client_text : again.text;
  const size_t last_end = blanked.rfind("\n\n");
  ASSERT_NE(last_end, std::string::npos) << where;
  blanked.replace(0, last_end + 2, last_end + 2, ' ');
  EXPECT_EQ((client ? again.client_collapse : again.collapse)->reply_for(blanked), whole) << where;
}

// Every fixture stream (with "\n", with "\r\n", and with "\n\r\n" event ends the relay reads
// differently from the stored copy's reader), plain, translated and with the usage chunk
// hidden, stopped at many points and pushed whole or in small pieces.
// The fixture folders of provider streams: a translation's (its provider and client dialects)
// or a collapse's (one dialect, relayed as it is).
struct StreamFolder {
  const char* name;
  ApiProtocol upstream;
  std::optional<ApiProtocol> client;
};
constexpr StreamFolder kStreamFolders[] = {
    {"materialize/anthropic", ApiProtocol::Anthropic, std::nullopt},
    {"materialize/openai_chat", ApiProtocol::OpenAiChat, std::nullopt},
    {"materialize/openai_responses", ApiProtocol::OpenAiResponses, std::nullopt},
    {"chat_to_anthropic", ApiProtocol::OpenAiChat, ApiProtocol::Anthropic},
    {"anthropic_to_chat", ApiProtocol::Anthropic, ApiProtocol::OpenAiChat},
    {"responses_to_anthropic", ApiProtocol::OpenAiResponses, ApiProtocol::Anthropic},
    {"anthropic_to_responses", ApiProtocol::Anthropic, ApiProtocol::OpenAiResponses},
};

TEST(RelayedStream, CollapseFedEventByEventIsTheWholeTextCollapsed) {
  const std::string usage_chunk = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n";
  size_t runs = 0;
  for (const StreamFolder& folder : kStreamFolders) {
    const auto inputs = stream_test::fixture_inputs(folder.name);
    ASSERT_FALSE(inputs.empty()) << folder.name;
    for (const auto& input : inputs) {
      const std::string lf = stream_test::read_file(input);
      std::vector<std::string> variants = {lf, stream::replace_all(lf, "\n", "\r\n"),
                                           stream::replace_all(lf, "\n\n", "\n\r\n")};
      // A Chat stream also carries the usage chunk a hiding relay leaves out.
      if (folder.upstream == ApiProtocol::OpenAiChat) variants.push_back(usage_chunk + lf + usage_chunk);
      for (size_t v = 0; v < variants.size(); ++v) {
        const std::string& text = variants[v];
        const size_t step = std::max<size_t>(1, text.size() / 23);
        for (size_t stop = 0;; stop = std::min(text.size(), stop + step)) {
          for (size_t piece : {text.size() + 1, size_t{13}}) {
            for (int mode = 0; mode < 3; ++mode) {
              const bool hide = mode == 1;
              const bool translate = mode == 2;
              if (hide && folder.upstream != ApiProtocol::OpenAiChat) continue;
              if (translate && !folder.client) continue;
              auto relay = [&] {
                std::optional<stream::CrossProtocolStreamTransformer> translator;
                if (translate) {
                  translator = *stream::CrossProtocolStreamTransformer::create(*folder.client, folder.upstream, "client-model",
                                                                       stream_test::fixed_stamps());
                }
                return relay_and_keep(folder.upstream, std::move(translator), hide, text, stop, piece);
              };
              const std::string where = input.filename().string() + " variant " + std::to_string(v) + " stop " +
                                        std::to_string(stop) + " piece " + std::to_string(piece) + " mode " +
                                        std::to_string(mode);
              // Of the kept provider texts, only those with "\n\r\n" event ends are read again:
              // the others' relayed reading stands for every complete event.
              const bool whole_text = stop == text.size();
              expect_collapse_of(relay, false, folder.upstream,
                                 whole_text && text.find("\n\r\n") == std::string::npos, where);
              // A translated stream's client text, whatever the provider's line ends: its frames are
              // all taken as they are written.
              if (translate) expect_collapse_of(relay, true, *folder.client, whole_text, where + " client");
              ++runs;
            }
          }
          if (stop == text.size()) break;
        }
      }
    }
  }
  EXPECT_GT(runs, 1000u);
}

// Provider streams made of mutated fixture events (members dropped, added or swapped for edge
// values; events dropped, doubled or cut off) read every way a relay reads them: the shared
// reading gives what separate readers give, and each stored copy the relay fed is the collapse
// of its whole text. Under the sanitizers, nothing a provider sends may crash the reading.
TEST(RelayedStream, MutatedProviderStreamsReadTheSameEveryWay) {
  // One event of a fixture: its "event:" line (if any) and its data, parsed when it is JSON.
  struct Event {
    std::string name_line;
    std::string data;
    std::optional<util::Json> json;
  };
  // A small edit of an event's text where the quick readers and the parser could part ways:
  // white space, a letter spelled as an escape, a number in another form, a byte dropped or
  // a stray one added, a member of the event or of its delta named twice.
  auto edit_text = [](testkit::RandomJson& random, std::string data, const util::Json& json) {
    if (data.empty()) return data;
    const size_t at = random.below(data.size());
    auto member_again = [&](const util::Json& object) -> std::string {
      if (!object.is_object() || object.empty()) return {};
      auto member = std::next(object.begin(), static_cast<std::ptrdiff_t>(random.below(object.size())));
      const util::Json value = random.below(2) == 0 ? member.value() : random.value(2);
      return util::dump_json(util::Json(member.key())) + ":" + util::dump_json(value);
    };
    switch (random.below(7)) {
      case 0: data.insert(at, random.below(2) == 0 ? " " : "\t"); break;
      case 1:
        if (std::isalpha(static_cast<unsigned char>(data[at])) != 0) {
          data.replace(at, 1, fmt::format("\\u{:04x}", static_cast<unsigned char>(data[at])));
        }
        break;
      case 2:
        if (std::isdigit(static_cast<unsigned char>(data[at])) != 0) {
          const char* forms[] = {"1e2", "-0", "0.5", "99999999999999999999", "1E-1"};
          data.replace(at, 1, forms[random.below(std::size(forms))]);
        }
        break;
      case 3: data.erase(at, 1); break;
      case 4: {
        constexpr std::string_view stray = "{}[],:\"\\0-e.";
        data.insert(at, 1, stray[random.below(stray.size())]);
        break;
      }
      case 5:
        if (const std::string again = member_again(json); !again.empty() && data.ends_with('}')) {
          data.insert(data.size() - 1, "," + again);
        }
        break;
      default: {
        const size_t delta = data.find("\"delta\":{");
        const util::Json* members = json.is_object() ? util::member(json, "delta") : nullptr;
        if (delta == std::string::npos || members == nullptr) break;
        if (const std::string again = member_again(*members); !again.empty()) data.insert(delta + 9, again + ",");
        break;
      }
    }
    return data;
  };
  testkit::RandomJson random(20261215);
  size_t runs = 0;
  for (const StreamFolder& route : kStreamFolders) {
    for (const auto& input : stream_test::fixture_inputs(route.name)) {
      std::vector<Event> events;
      std::string scratch;
      stream::for_each_sse_block(stream_test::read_file(input), [&](std::string_view block) {
        Event event;
        if (block.starts_with("event:")) event.name_line = std::string(block.substr(0, block.find('\n') + 1));
        event.data = std::string(stream::sse_data_payload(block, scratch));
        if (auto parsed = util::parse_json(event.data)) event.json = std::move(*parsed);
        events.push_back(std::move(event));
      });
      for (int round = 0; round < 12; ++round) {
        std::string text;
        for (const Event& event : events) {
          const size_t roll = random.below(20);
          if (roll == 0) continue;  // dropped
          const int copies = roll == 1 ? 2 : 1;
          std::string data = event.data;
          if (event.json && roll < 8) data = util::dump_json(random.mutate(*event.json));
          if (event.json && roll >= 8 && roll < 12) data = edit_text(random, data, *event.json);
          for (int copy = 0; copy < copies; ++copy) text += event.name_line + "data: " + data + "\n\n";
        }
        if (random.below(4) == 0) text.resize(random.below(text.size() + 1));  // the provider stopped short
        std::vector<size_t> cuts;
        for (size_t i = random.below(4); i > 0; --i) cuts.push_back(random.below(text.size() + 1));
        std::sort(cuts.begin(), cuts.end());
        const auto pieces = pieces_of(text, cuts);
        const std::string where = input.filename().string() + " round " + std::to_string(round) + "\n" + text;
        auto translator = [&]() -> std::optional<stream::CrossProtocolStreamTransformer> {
          if (!route.client) return std::nullopt;
          return *stream::CrossProtocolStreamTransformer::create(*route.client, route.upstream, "client-model",
                                                                 stream_test::fixed_stamps());
        };
        ASSERT_EQ(read_shared(route.upstream, translator(), pieces), read_separately(route.upstream, translator(), pieces))
            << where;
        for (size_t piece : {text.size() + 1, size_t{1} + random.below(40)}) {
          auto relay = [&] { return relay_and_keep(route.upstream, translator(), false, text, text.size(), piece); };
          expect_collapse_of(relay, false, route.upstream, false, where);
          if (route.client) expect_collapse_of(relay, true, *route.client, false, where + " client");
        }
        ++runs;
      }
    }
  }
  EXPECT_GT(runs, 200u);
}

// The relay's own reading left the text behind (an event over the bound, or the collapse
// handed over before the relay stopped): the stored copy reads the kept text whole.
TEST(RelayedStream, CollapseReadsTheKeptTextWholeWhenTheRelayLostIt) {
  const std::string text =
      "data: {\"id\":\"c1\",\"created\":5,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"},\"finish_reason\":null}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\" there\"},\"finish_reason\":\"stop\"}]}\n\n";
  const auto whole = stream::materialize_stream_response(ApiProtocol::OpenAiChat, text);
  ASSERT_TRUE(whole.has_value());
  {
    auto collapse = std::make_shared<stream::StreamCollapse>(ApiProtocol::OpenAiChat);
    RelayedStream reader(ApiProtocol::OpenAiChat, std::nullopt);
    reader.collect(collapse);
    std::string out;
    (void)reader.push(text, out);
    collapse->give_up();
    EXPECT_EQ(collapse->reply_for(text), whole);
  }
  {
    // Fed more than the text it is given: the events cannot stand for it.
    auto collapse = std::make_shared<stream::StreamCollapse>(ApiProtocol::OpenAiChat);
    RelayedStream reader(ApiProtocol::OpenAiChat, std::nullopt);
    reader.collect(collapse);
    std::string out;
    (void)reader.push(text + text, out);
    EXPECT_EQ(collapse->reply_for(text), whole);
  }
  {
    // Closed: events pushed after the hand-over are not added.
    auto collapse = std::make_shared<stream::StreamCollapse>(ApiProtocol::OpenAiChat);
    RelayedStream reader(ApiProtocol::OpenAiChat, std::nullopt);
    reader.collect(collapse);
    std::string out;
    (void)reader.push(text, out);
    collapse->close();
    (void)reader.push(text, out);
    EXPECT_EQ(collapse->reply_for(text), whole);
  }
}

// A long answer relayed to a client that reads slowly keeps its relay, and the collapse the relay
// feeds, alive: past its bound the collapse lets go of what it holds and the stored reply is
// read from the kept text instead, still exactly the whole text's. A short answer's collapse
// goes on standing for the events it was fed (the kept text's first bytes blanked out give the
// same reply). Each dialect's text deltas, plain and (the client's frames) translated.
TEST(RelayedStream, ALongAnswersCollapseLetsGoOfItsTextAndStillGivesTheWholeReply) {
  const std::string words = [] {
    std::string text;
    for (int i = 0; text.size() < 1000; ++i) text += "w\u00f6rd" + std::to_string(i) + " ";
    return text;
  }();
  auto chat = [&](size_t deltas) {
    std::string text;
    for (size_t i = 0; i < deltas; ++i) {
      text += R"(data: {"id":"c1","object":"chat.completion.chunk","created":5,"model":"m","choices":[{"index":0,)"
              R"("delta":{"content":")" + words + R"("},"finish_reason":null}]})" "\n\n";
    }
    return text + R"(data: {"id":"c1","object":"chat.completion.chunk","created":5,"model":"m","choices":[{"index":0,)"
                  R"("delta":{},"finish_reason":"stop"}]})" "\n\ndata: [DONE]\n\n";
  };
  auto anthropic = [&](size_t deltas) {
    std::string text = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
                       "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"m\",\"content\":[],"
                       "\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}\n\n"
                       "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
                       "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
    for (size_t i = 0; i < deltas; ++i) {
      text += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
              "\"delta\":{\"type\":\"text_delta\",\"text\":\"" + words + "\"}}\n\n";
    }
    return text + "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
                  "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
                  "\"usage\":{\"output_tokens\":9}}\n\n"
                  "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  };
  auto responses = [&](size_t deltas) {
    std::string text = "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\","
                       "\"object\":\"response\",\"created_at\":5,\"model\":\"m\",\"status\":\"in_progress\","
                       "\"output\":[]}}\n\n"
                       "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\","
                       "\"output_index\":0,\"item\":{\"id\":\"msg_1\",\"type\":\"message\",\"role\":\"assistant\","
                       "\"content\":[]}}\n\n";
    for (size_t i = 0; i < deltas; ++i) {
      text += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\","
              "\"output_index\":0,\"content_index\":0,\"delta\":\"" + words + "\"}\n\n";
    }
    return text;  // cut off: the reply is made of the deltas
  };
  struct Case {
    const char* name;
    ApiProtocol upstream;
    std::optional<ApiProtocol> client;
    std::function<std::string(size_t)> stream;
  };
  const Case cases[] = {
      {"Chat", ApiProtocol::OpenAiChat, std::nullopt, chat},
      {"Anthropic", ApiProtocol::Anthropic, std::nullopt, anthropic},
      {"Responses", ApiProtocol::OpenAiResponses, std::nullopt, responses},
      {"Chat to Anthropic", ApiProtocol::OpenAiChat, ApiProtocol::Anthropic, chat},
      {"Anthropic to Chat", ApiProtocol::Anthropic, ApiProtocol::OpenAiChat, anthropic},
  };
  const size_t past_the_bound = stream::StreamCollapse::kMaxHeldBytes / words.size() + 20;
  for (const Case& c : cases) {
    for (const size_t deltas : {size_t{20}, past_the_bound}) {
      const bool long_answer = deltas == past_the_bound;
      const std::string where = std::string(c.name) + (long_answer ? ", long" : ", short");
      const std::string text = c.stream(deltas);
      auto relay = [&] {
        std::optional<stream::CrossProtocolStreamTransformer> translator;
        if (c.client) {
          translator = *stream::CrossProtocolStreamTransformer::create(*c.client, c.upstream, "client-model",
                                                                      stream_test::fixed_stamps());
        }
        return relay_and_keep(c.upstream, std::move(translator), false, text, text.size(), 4096);
      };
      const KeptStream kept = relay();
      const auto& collapse = c.client ? kept.client_collapse : kept.collapse;
      EXPECT_EQ(collapse->usable(), !long_answer) << where;
      expect_collapse_of(relay, c.client.has_value(), c.client.value_or(c.upstream), !long_answer, where);
    }
  }
}

// Events a relay reads quickly (Anthropic deltas, Responses text deltas) must give what parsed
// ones give: to both translations of an Anthropic stream and to the translation of a Responses
// one, cut at every byte, and to the stored copy's collapse, plain and translated. The streams
// hold text with escapes and non-ASCII, empty, missing and non-string texts, a member named
// twice, extra members, members a quick read leaves to the parser, deltas before any block, at
// a block of another kind and of no block, and deltas after the provider's end.
TEST(RelayedStream, QuickDeltasGiveWhatParsedOnesGive) {
  auto stream_of = [](std::initializer_list<std::string_view> payloads) {
    std::string text;
    for (std::string_view data : payloads) {
      const size_t type_at = data.find("\"type\":\"") + 8;
      const std::string name(data.substr(type_at, data.find('"', type_at) - type_at));
      text += "event: " + name + "\ndata: " + std::string(data) + "\n\n";
    }
    return text;
  };
  const std::string anthropic = stream_of({
      R"({"type":"message_start","message":{"id":"msg_q","model":"m","usage":{"input_tokens":5}}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"before any block"}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a \"quote\"\n\t\\ é ✓"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":7}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x","text":"twice"}})",
      R"({"index":0,"extra":[1,{"a":null}],"delta":{"more":true,"text":"extra members","type":"text_delta"},"type":"content_block_delta"})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\u00e9scaped"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"hmm"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"text at a thinking block"}})",
      R"({"type":"content_block_stop","index":1})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t1","name":"run","input":{}}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\":"}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"text at a tool"}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"ls\"}"}})",
      R"({"type":"content_block_delta","index":9,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
      R"({"type":"content_block_stop","index":2})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})",
      R"({"type":"message_stop"})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"after the end"}})",
  });
  const std::string responses = stream_of({
      R"({"type":"response.output_text.delta","item_id":"msg_a","output_index":0,"delta":"before it starts","id":"resp_first"})",
      R"({"type":"response.created","response":{"id":"resp_q","created_at":7,"model":"m","status":"in_progress"}})",
      R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_a","type":"message","role":"assistant","content":[]}})",
      R"({"type":"response.output_text.delta","item_id":"msg_a","delta":"a \"quote\"\n é ✓","logprobs":[],"obfuscation":"x1"})",
      R"({"type":"response.output_text.delta","item_id":"msg_a","delta":""})",
      R"({"type":"response.output_text.delta","item_id":"msg_a"})",
      R"({"type":"response.output_text.delta","item_id":"msg_a","delta":5})",
      R"({"type":"response.output_text.delta","item_id":"msg_a","delta":"x","delta":"twice"})",
      R"({"type":"response.output_text.delta","delta":"no item"})",
      R"({"type":"response.output_text.delta","item_id":3,"delta":"numeric item"})",
      R"({"type":"response.output_text.delta","item_id":"msg_b","delta":"another item"})",
      R"({"type":"response.output_text.delta","item_id":"msg_a","delta":"with an id","id":"resp_other"})",
      R"({"type":"response.output_text.delta","item_id":"msg_a","delta":"with usage","usage":{"input_tokens":3,"output_tokens":4}})",
      R"({"type":"response.output_text.delta","item_id":"msg_a","delta":"\u00e9scaped"})",
      R"({"type":"response.completed","response":{"id":"resp_q","status":"completed","output":[]}})",
      R"({"type":"response.output_text.delta","item_id":"msg_a","delta":"after the end"})",
  });
  struct Case {
    ApiProtocol upstream;
    const std::string* text;
    std::vector<ApiProtocol> clients;
  };
  const Case cases[] = {
      {ApiProtocol::Anthropic, &anthropic, {ApiProtocol::OpenAiChat, ApiProtocol::OpenAiResponses}},
      {ApiProtocol::OpenAiResponses, &responses, {ApiProtocol::Anthropic}},
  };
  for (const Case& c : cases) {
    const std::string& text = *c.text;
    for (ApiProtocol client : c.clients) {
      auto translator = [&] {
        return *stream::CrossProtocolStreamTransformer::create(client, c.upstream, "client-model",
                                                            stream_test::fixed_stamps());
      };
      for (size_t cut = 0; cut <= text.size(); ++cut) {
        const auto pieces = pieces_of(text, {cut});
        const Seen shared = read_shared(c.upstream, translator(), pieces);
        ASSERT_EQ(shared, read_separately(c.upstream, translator(), pieces))
            << "upstream " << static_cast<int>(c.upstream) << " client " << static_cast<int>(client) << " cut " << cut;
      }
      for (size_t piece : {text.size() + 1, size_t{7}}) {
        const std::string where = "upstream " + std::to_string(static_cast<int>(c.upstream)) + " client " +
                                  std::to_string(static_cast<int>(client)) + " piece " + std::to_string(piece);
        expect_collapse_of([&] { return relay_and_keep(c.upstream, translator(), false, text, text.size(), piece); },
                           false, c.upstream, true, where);
      }
    }
    for (size_t piece : {text.size() + 1, size_t{7}}) {
      expect_collapse_of([&] { return relay_and_keep(c.upstream, std::nullopt, false, text, text.size(), piece); },
                         false, c.upstream, true, "plain upstream " + std::to_string(static_cast<int>(c.upstream)));
    }
  }
}

}  // namespace
