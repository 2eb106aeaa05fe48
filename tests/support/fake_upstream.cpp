// The scripted upstream: one fallback handler that records each request, takes its
// answer and writes it whole or piece by piece; a guard owned by the answer notes how
// it ended (a client that leaves cancels the handler or the stream, which drops it). A
// second port reads requests and writes replies by hand, for replies cut inside their head.
#include "support/fake_upstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "http/server.h"
#include "support/files.h"
#include "support/http_server.h"
#include "core/util/json.h"
#include "core/util/text.h"

namespace testkit {

namespace asio = boost::asio;

namespace {

// Completion token that hands back the error code in a tuple instead of throwing, so a cancelled
// timer wait is seen as an ordinary value by the coroutine that waited.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What is kept of one request: the request itself, how its answer ended and how many bytes of it
// were written. It stays at `running` until State::end() sets another value.
struct Record {
  UpstreamRequest request;
  AnswerEnd end = AnswerEnd::running;
  std::size_t sent = 0;
};

}  // namespace

// Shared by the server's handlers, the raw port and the test's own thread. `mutex` guards the
// records, queue, fallback, responder and holds; `strict` is atomic because refusal_of() reads it
// without the lock. `options` is read without the lock too, so it must not change once the server
// is running.
struct FakeUpstream::State {
  FakeUpstreamOptions options;
  std::atomic<bool> strict{true};
  mutable std::mutex mutex;
  // Notified after a request is admitted and after an answer ends; wait_for_requests() and
  // wait_for_end() sleep on it.
  mutable std::condition_variable changed;
  std::vector<Record> records;
  // Counts admitted requests even when recording is off, and gives the next request its index. It
  // is therefore not the same as records.size().
  std::size_t seen = 0;
  std::deque<UpstreamAnswer> queue;
  UpstreamAnswer fallback = UpstreamAnswer::text(500, "fake upstream: no answer queued");
  std::function<UpstreamAnswer(const UpstreamRequest&)> responder;
  // Once true it stays true, and later holds do not wait. release_held() leaves it alone, so
  // answers that come after it are held again.
  bool released = false;
  std::vector<std::shared_ptr<asio::steady_timer>> holds;

  // Records the request (when recording) and picks its answer: `refusal` when given (the
  // scripted answers are then left for the next request), else the next scripted one;
  // returns the record index.
  std::pair<std::size_t, UpstreamAnswer> admit(UpstreamRequest request, std::optional<UpstreamAnswer> refusal) {
    // A copy of the responder is taken under the lock and called after it. The responder may then
    // call back into FakeUpstream, whose methods take the same non-recursive mutex, and a slow one
    // does not block other requests.
    std::function<UpstreamAnswer(const UpstreamRequest&)> respond;
    std::size_t index = 0;
    UpstreamAnswer answer;
    {
      std::lock_guard lock(mutex);
      index = seen++;
      if (refusal) {
        answer = std::move(*refusal);
      } else if (responder) {
        // A responder takes precedence over the queue and leaves it untouched, so queued answers
        // are served again once an empty responder is set.
        respond = responder;
      } else if (queue.empty()) {
        // Copied, not moved: the fallback answers every request that finds the queue empty.
        answer = fallback;
      } else {
        answer = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (respond) answer = respond(request);
    {
      std::lock_guard lock(mutex);
      if (options.record) {
        // Requests that overlap may get here out of order. If request 1 arrives before request 0,
        // the vector grows to two and slot 0 keeps a default record until its own request fills
        // it. The size check also keeps a late, lower index from shrinking the vector.
        if (records.size() <= index) records.resize(index + 1);
        records[index].request = std::move(request);
      }
    }
    changed.notify_all();
    return {index, std::move(answer)};
  }

  // Adds bytes to a record's count. The index has no record when recording is off, and the bytes
  // are then not counted.
  void add_sent(std::size_t index, std::size_t n) {
    std::lock_guard lock(mutex);
    if (index < records.size()) records[index].sent += n;
  }

  void end(std::size_t index, AnswerEnd how) {
    {
      std::lock_guard lock(mutex);
      // The first ending wins. AnswerGuard reports `client_left` whenever it is destroyed, also
      // after a normal finish, and this test is what keeps that late report from overwriting
      // `complete` or `cut`.
      if (index < records.size() && records[index].end == AnswerEnd::running) records[index].end = how;
    }
    changed.notify_all();
  }

  // Ends the waits of the answers held now (with `mutex` held); each timer is cancelled on
  // its own executor.
  void let_holds_go() {
    for (auto& timer : holds) {
      // release() is called from another thread than the one that runs the wait, and a timer must
      // not be used from two threads at once, hence the post. The lambda's copy of the pointer
      // keeps the timer alive after `holds` is cleared.
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    holds.clear();
  }

  // Waits for release(); the timer is cancelled on its own executor.
  asio::awaitable<void> wait_for_release() {
    auto ex = co_await asio::this_coro::executor;
    // The expiry is the far end of the clock, so only a cancel ends this wait. The timer is shared
    // because both this coroutine and `holds` refer to it.
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex);
      // Testing `released` and adding the timer happen under one lock. Were they separate, a
      // release() between them would miss this timer and the answer would hang.
      if (released) co_return;
      holds.push_back(timer);
    }
    co_await timer->async_wait(use_tuple);
  }
};

namespace {

// Notes how an answer ended; one that is dropped while still running lost its client.
struct AnswerGuard {
  AnswerGuard(std::shared_ptr<FakeUpstream::State> s, std::size_t i) : state(std::move(s)), index(i) {}
  // Runs when the last owner lets go, which for a streamed answer is the producer or its running
  // coroutine. If the ending was already noted, this changes nothing.
  ~AnswerGuard() { state->end(index, AnswerEnd::client_left); }
  AnswerGuard(const AnswerGuard&) = delete;
  AnswerGuard& operator=(const AnswerGuard&) = delete;
  // Shared ownership keeps the state alive for the destructor's call, even when the answer
  // outlives the FakeUpstream that scripted it.
  std::shared_ptr<FakeUpstream::State> state;
  std::size_t index;
};

// One block of the repeating alphabet, built on first use and shared by all filler answers, so a
// large answer needs no large buffer. The 64 spare bytes let a full 1 MiB piece start up to 25
// bytes in, wherever the previous piece left the alphabet.
const std::string& filler_block() {
  static const std::string block = [] {
    std::string b(1024 * 1024 + 64, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = filler_byte(i);
    return b;
  }();
  return block;
}

// Suspends the caller until it is cancelled. Used for answers that must stay open without sending
// anything.
asio::awaitable<void> sleep_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(use_tuple);
}

// Decides whether the answer needs write_answer() or fits in one plain response. Only a single
// piece with no delay, hold, filler, repeat or special ending is sent plainly; an answer with no
// pieces at all is streamed as well.
bool streams(const UpstreamAnswer& a) {
  return a.chunked || a.pieces.size() != 1 || a.delay.count() > 0 || a.hold_before != UpstreamAnswer::kNoHold ||
         a.ending != UpstreamAnswer::Ending::complete || a.filler_bytes > 0 || a.repeated_bytes > 0;
}

// Plays the script piece by piece: delay, hold, write, count. When a write fails it returns
// without noting an ending, so the guard's destructor records `client_left`. `guard` is a
// parameter so that it lives as long as this coroutine does.
asio::awaitable<util::Result<void>> write_answer(std::shared_ptr<FakeUpstream::State> state, const UpstreamAnswer& a,
                                                 std::shared_ptr<AnswerGuard> guard, http::BodyWriter& writer) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const bool filler = a.filler_bytes > 0;
  // Clamped to between 1 byte and 1 MiB: zero would divide by zero on the next line, and more than
  // 1 MiB could run past the end of filler_block().
  const std::size_t piece_size = std::max<std::size_t>(1, std::min<std::size_t>(a.filler_piece, 1024 * 1024));
  // Rounded up so that the last, shorter piece is counted: 10 filler bytes in pieces of 4 make (10
  // + 3) / 4 = 3 pieces, of 4, 4 and 2 bytes.
  const std::size_t count = filler ? (a.filler_bytes + piece_size - 1) / piece_size : a.pieces.size();
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The delay comes before each piece, the first included, so the head can reach the client well
    // before any body. Repeated pieces further down are not delayed.
    if (a.delay.count() > 0) {
      timer.expires_after(a.delay);
      auto [ec] = co_await timer.async_wait(use_tuple);
      if (ec) co_return util::Error("cancelled");
    }
    // `hold_before` is a piece index: 0 holds the whole body and 2 lets two pieces out first. An
    // index at or past the piece count never holds.
    if (i == a.hold_before) co_await state->wait_for_release();
    std::string_view piece;
    if (filler) {
      std::size_t len = std::min(piece_size, a.filler_bytes - offset);
      // Starting at `offset % 26` keeps the alphabet unbroken across pieces. After 30 bytes the
      // next piece starts at block position 4, which is 'e', the same as filler_byte(30).
      piece = std::string_view(filler_block()).substr(offset % 26, len);
    } else {
      piece = a.pieces[i];
    }
    auto written = co_await writer.write(piece);
    if (!written) co_return written;
    offset += piece.size();
    // Counted only after the write succeeded, so a failed piece is not part of bytes_sent().
    state->add_sent(guard->index, piece.size());
  }
  // Whole copies are written until the total is reached, so it can be passed: a 4-byte piece with
  // a total of 10 is written three times, 12 bytes. The emptiness test prevents an endless loop,
  // since an empty piece would never advance the counter.
  for (std::size_t repeated = 0; !a.repeated.empty() && repeated < a.repeated_bytes; repeated += a.repeated.size()) {
    auto written = co_await writer.write(a.repeated);
    if (!written) co_return written;
    state->add_sent(guard->index, a.repeated.size());
  }
  switch (a.ending) {
    case UpstreamAnswer::Ending::complete:
      state->end(guard->index, AnswerEnd::complete);
      co_return util::ok();
    case UpstreamAnswer::Ending::cut:
      // The ending is noted before the error is returned, so the guard cannot turn it into
      // `client_left`. The error tells the server that the body was not finished.
      state->end(guard->index, AnswerEnd::cut);
      co_return util::Error("cut by the script");
    case UpstreamAnswer::Ending::silence:
      // No ending is noted here: the record stays `running` while the connection is silent and
      // becomes `client_left` when the coroutine is dropped.
      co_await sleep_forever();
      co_return util::Error("cancelled");
  }
  co_return util::ok();
}

// The reply for an admitted request (a no-answer script is handled by the caller).
http::Response reply_for(const std::shared_ptr<FakeUpstream::State>& state, std::size_t index, UpstreamAnswer answer,
                         std::shared_ptr<AnswerGuard> guard) {
  http::Headers headers;
  for (const auto& [name, value] : answer.headers) headers.insert(name, value);
  if (!streams(answer)) {
    http::Response res;
    res.status = answer.status;
    res.headers = std::move(headers);
    if (!answer.pieces.empty()) res.body = std::move(answer.pieces.front());
    state->add_sent(index, res.body.size());
    // A plain answer counts as complete once it is handed to the server, not when the client has
    // read it. Tests that need to see a client leave must use an answer that streams.
    state->end(index, AnswerEnd::complete);
    return res;
  }
  // The producer runs after this function has returned, so the script moves to the heap, where the
  // lambda and the coroutine's reference to it can rely on it.
  auto shared = std::make_shared<UpstreamAnswer>(std::move(answer));
  return http::Response::streaming(shared->status, std::move(headers),
                                   http::StreamProducer([state, shared, guard](http::BodyWriter& writer) {
                                     return write_answer(state, *shared, guard, writer);
                                   }));
}

// Copies out all but the body, which answer() reads afterwards. Header names are put in lower case
// here, while values and the order of fields stay as received.
UpstreamRequest describe(const http::Request& req) {
  UpstreamRequest seen;
  seen.method = std::string(req.method_text());
  seen.target = std::string(req.target());
  for (const auto& field : req.headers()) {
    seen.headers.emplace_back(util::ascii_lower(field.name_string()), std::string(field.value()));
  }
  seen.peer = http::endpoint_text(req.peer());
  return seen;
}

// Drops the query: "/v1/messages?beta=true" becomes "/v1/messages". Without a '?' find() gives
// npos and the whole target is kept.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Matches on the end of the path, so any prefix is accepted, while a longer path such as
// "/v1/messages/count_tokens" is not matched and goes unchecked.
bool is_messages_path(std::string_view target) { return path_of(target).ends_with("/messages"); }
bool is_responses_path(std::string_view target) { return path_of(target).ends_with("/responses"); }

// ---- the shapes a real provider refuses ----

using Fault = std::optional<std::string>;

// Builds the refusal text. In all the checks below an empty Fault means the shape is accepted, and
// the first one found is the only one reported.
template <typename... Args>
Fault fault(fmt::format_string<Args...> format, Args&&... args) {
  return fmt::format(format, std::forward<Args>(args)...);
}

bool is_positive_integer(const util::Json* value) {
  auto count = value ? util::as_i64(*value) : std::nullopt;
  return count && *count > 0;
}

// "web_search_20250305", "bash_20250124": a server tool's type ends in an eight-digit version.
bool is_versioned_tool_type(std::string_view type) {
  const std::size_t cut = type.rfind('_');
  // For "bash_20250124" the last underscore is at 4 and the length is 13, so 13 - 4 - 1 = 8
  // characters follow it. A cut at 0 is turned down because the type would have no name before its
  // version.
  if (cut == std::string_view::npos || cut == 0 || type.size() - cut - 1 != 8) return false;
  return std::all_of(type.begin() + cut + 1, type.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the thinking object against an already validated `max_tokens`. Only "enabled" carries a
// budget, which must be at least 1024 and strictly below `max_tokens`: a budget of 2048 with a
// `max_tokens` of 2048 is refused, and 2049 is enough.
Fault messages_thinking_fault(const util::Json& body, std::int64_t max_tokens) {
  const util::Json* thinking = util::member(body, "thinking");
  if (thinking == nullptr) return std::nullopt;
  if (!thinking->is_object()) return fault("thinking: Input should be an object");
  auto type = util::get_string(*thinking, "type");
  if (type == "disabled" || type == "adaptive") return std::nullopt;
  if (type != "enabled") return fault("thinking.type: Input should be 'enabled', 'disabled' or 'adaptive'");
  auto budget = util::get_i64(*thinking, "budget_tokens");
  if (!budget) return fault("thinking.enabled.budget_tokens: Field required");
  if (*budget < 1024) return fault("thinking.enabled.budget_tokens: Input should be greater than or equal to 1024");
  if (*budget >= max_tokens) return fault("`max_tokens` must be greater than `thinking.budget_tokens`");
  return std::nullopt;
}

// Adaptive thinking counts as on, so the limits on sampling and forced tools and the rule for the
// tool loop's turn apply to it too, although it needs no budget.
bool thinking_enabled(const util::Json& body) {
  const util::Json* thinking = util::member(body, "thinking");
  auto type = thinking ? util::get_string(*thinking, "type") : std::nullopt;
  return type == "enabled" || type == "adaptive";
}

// Settings that thinking does not go with: sampling other than its own, or a forced tool.
Fault messages_thinking_settings_fault(const util::Json& body) {
  if (!thinking_enabled(body)) return std::nullopt;
  // get<double>() needs a number, which messages_settings_fault() has established by the time this
  // runs. An integer 1 compares equal to 1.0 and passes.
  if (auto temperature = util::member(body, "temperature"); temperature && temperature->get<double>() != 1.0) {
    return fault("`temperature` may only be set to 1 when thinking is enabled.");
  }
  if (util::has_member(body, "top_k")) return fault("`top_k` must be unset when thinking is enabled.");
  if (auto top_p = util::member(body, "top_p"); top_p && top_p->get<double>() < 0.95) {
    return fault("`top_p` must be greater than or equal to 0.95 or unset when thinking is enabled.");
  }
  const util::Json* choice = util::member(body, "tool_choice");
  auto forced = choice ? util::get_string(*choice, "type") : std::nullopt;
  // Only "any" and "tool" oblige the model to call a tool; other choice types are compatible with
  // thinking and pass.
  if (forced == "any" || forced == "tool") return fault("Thinking may not be enabled when tool_choice forces tool use.");
  return std::nullopt;
}

// Each setting takes a value of its own type, never null: a setting left unset is left out.
Fault messages_settings_fault(const util::Json& body) {
  for (const char* key : {"temperature", "top_p", "top_k"}) {
    const util::Json* value = util::member(body, key);
    if (value != nullptr && !value->is_number()) return fault("{}: Input should be a valid number", key);
  }
  if (const util::Json* stream = util::member(body, "stream"); stream != nullptr && !stream->is_boolean()) {
    return fault("stream: Input should be a valid boolean");
  }
  if (const util::Json* stops = util::member(body, "stop_sequences")) {
    if (!stops->is_array()) return fault("stop_sequences: Input should be a valid list");
    for (std::size_t i = 0; i < stops->size(); ++i) {
      if (!(*stops)[i].is_string()) return fault("stop_sequences.{}: Input should be a valid string", i);
    }
  }
  if (const util::Json* metadata = util::member(body, "metadata")) {
    if (!metadata->is_object()) return fault("metadata: Input should be a valid dictionary");
    for (const auto& [key, value] : metadata->items()) {
      // `user_id` is the single key accepted, so the first other key is reported by name. It is
      // also the one setting here that may be null.
      if (key != "user_id") return fault("metadata.{}: Extra inputs are not permitted", key);
      if (!value.is_string() && !value.is_null()) return fault("metadata.user_id: Input should be a valid string");
    }
  }
  return std::nullopt;
}

// Checks each tool in order. A tool without a type is treated as a custom one, which needs a name
// and an object schema.
Fault messages_tools_fault(const util::Json& body) {
  const util::Json* tools = util::member(body, "tools");
  if (tools == nullptr) return std::nullopt;
  if (!tools->is_array()) return fault("tools: Input should be a valid list");
  for (std::size_t i = 0; i < tools->size(); ++i) {
    const util::Json& tool = (*tools)[i];
    if (!tool.is_object()) return fault("tools.{}: Input should be an object", i);
    const util::Json* type = util::member(tool, "type");
    if (type != nullptr) {
      auto text = util::as_string(*type);
      if (!text) return fault("tools.{}.type: Input should be a string", i);
      // Versioned server tools are defined by the provider, so the name, description and schema
      // checks for custom tools are skipped for them.
      if (is_versioned_tool_type(*text)) continue;
      if (*text != "custom") return fault("tools.{}: Input tag '{}' found using 'type' does not match any of the expected tags", i, *text);
    }
    if (!util::get_string(tool, "name")) return fault("tools.{}.custom.name: Field required", i);
    if (const util::Json* description = util::member(tool, "description"); description && !description->is_string()) {
      return fault("tools.{}.custom.description: Input should be a valid string", i);
    }
    const util::Json* schema = util::member(tool, "input_schema");
    if (schema == nullptr) return fault("tools.{}.custom.input_schema: Field required", i);
    if (!schema->is_object() || util::get_string(*schema, "type") != "object") {
      return fault("tools.{}.custom.input_schema.type: Input should be 'object'", i);
    }
  }
  return std::nullopt;
}

// The ids of the tool uses in a message's content.
std::vector<std::string> tool_use_ids(const util::Json& message) {
  // Stays empty when the content is not an array, for instance plain text. Uses without a string
  // id are left out, so no result can match them.
  std::vector<std::string> ids;
  if (const util::Json* content = util::get_array(message, "content")) {
    for (const auto& block : *content) {
      if (util::get_string(block, "type") != "tool_use") continue;
      if (auto id = util::get_string(block, "id")) ids.emplace_back(*id);
    }
  }
  return ids;
}

// Walks the messages in order and ties each tool result to the message just before it. Plain
// string content needs no further checks.
Fault messages_conversation_fault(const util::Json& body) {
  const util::Json* messages = util::get_array(body, "messages");
  if (messages == nullptr) return fault("messages: Field required");
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const util::Json& message = (*messages)[i];
    auto role = util::get_string(message, "role");
    if (role != "user" && role != "assistant" && role != "system") {
      return fault("messages.{}.role: Input should be 'user', 'assistant' or 'system'", i);
    }
    const util::Json* content = util::member(message, "content");
    if (content == nullptr) return fault("messages.{}.content: Field required", i);
    if (content->is_string()) continue;
    if (!content->is_array()) return fault("messages.{}.content: Input should be a valid list", i);
    // Only the directly preceding message counts, and only if it is the assistant's. In the first
    // message the list is empty, so any tool result there is refused. Testing `i > 0` first keeps
    // the unsigned index from wrapping round.
    const std::vector<std::string> calls =
        i > 0 && util::get_string((*messages)[i - 1], "role") == "assistant" ? tool_use_ids((*messages)[i - 1])
                                                                            : std::vector<std::string>();
    // Set by the first block that is not a tool result; a result after it is refused. [result,
    // text] passes while [text, result] fails, even when the id is known.
    bool other_block_seen = false;
    for (std::size_t b = 0; b < content->size(); ++b) {
      const util::Json& block = (*content)[b];
      auto type = util::get_string(block, "type");
      if (!type) return fault("messages.{}.content.{}.type: Field required", i, b);
      // A thinking block sent back must carry the signature it came with. Only blocks of type
      // "thinking" are tested, so "redacted_thinking" needs none.
      if (*type == "thinking" && !util::get_string(block, "signature")) {
        return fault("messages.{}.content.{}.thinking.signature: Field required", i, b);
      }
      if (*type != "tool_result") {
        other_block_seen = true;
        continue;
      }
      auto id = util::get_string(block, "tool_use_id");
      if (!id || std::find(calls.begin(), calls.end(), *id) == calls.end()) {
        return fault(
            "messages.{}.content.{}: unexpected `tool_use_id` found in `tool_result` blocks: {}. Each `tool_result` "
            "block must have a corresponding `tool_use` block in the previous message.",
            i, b, id.value_or(""));
      }
      if (other_block_seen) {
        return fault("messages.{}.content.{}: `tool_result` blocks must come first in the content of a message", i, b);
      }
    }
  }
  return std::nullopt;
}

// With thinking on, the assistant turn of the tool loop under way (its results are the last
// message) must open with the thinking the model wrote for it.
Fault messages_thinking_turn_fault(const util::Json& body) {
  const util::Json* messages = util::get_array(body, "messages");
  if (!thinking_enabled(body) || messages == nullptr || messages->size() < 2) return std::nullopt;
  // The assistant turn is the last but one message: with user, assistant and tool results the size
  // is 3 and the turn is 1. The size test above keeps this subtraction from wrapping.
  const std::size_t turn = messages->size() - 2;
  const util::Json& assistant = (*messages)[turn];
  const util::Json* results = util::get_array(messages->back(), "content");
  auto is_result = [](const util::Json& block) { return util::get_string(block, "type") == "tool_result"; };
  // Applies only while a tool loop is open: the assistant called a tool and the last message holds
  // at least one result. A conversation that has moved on to plain text is let through.
  if (util::get_string(assistant, "role") != "assistant" || tool_use_ids(assistant).empty() || results == nullptr ||
      std::none_of(results->begin(), results->end(), is_result)) {
    return std::nullopt;
  }
  // The pointer can be used and front() exists because tool_use_ids() found at least one id, which
  // takes a non-empty content array.
  auto first = util::get_string(util::get_array(assistant, "content")->front(), "type").value_or("");
  if (first == "thinking" || first == "redacted_thinking") return std::nullopt;
  return fault(
      "messages.{}.content.0.type: Expected `thinking` or `redacted_thinking`, but found `{}`. When `thinking` is "
      "enabled, a final `assistant` message must start with a thinking block (preceding the lastmost set of "
      "`tool_use` and `tool_result` blocks). We recommend you include thinking blocks from previous turns. To avoid "
      "this requirement, disable `thinking`.",
      turn, first);
}

// The order matters: the thinking check needs a valid `max_tokens`, and the check of settings
// against thinking reads numbers whose type the settings check has confirmed. The last check runs
// once the conversation's shape has been accepted.
Fault messages_fault(const util::Json& body) {
  const util::Json* max_tokens = util::member(body, "max_tokens");
  if (max_tokens == nullptr) return fault("max_tokens: Field required");
  if (!is_positive_integer(max_tokens)) return fault("max_tokens: Input should be a positive integer");
  if (auto f = messages_thinking_fault(body, *util::as_i64(*max_tokens))) return f;
  if (auto f = messages_settings_fault(body)) return f;
  if (auto f = messages_thinking_settings_fault(body)) return f;
  if (auto f = messages_tools_fault(body)) return f;
  if (auto f = messages_conversation_fault(body)) return f;
  return messages_thinking_turn_fault(body);
}

// Checks input items, then tools, then the tool choice. An `input` that is not an array has no
// items to check.
Fault responses_fault(const util::Json& body) {
  // Reasoning sent back carries its encrypted content, and an input item that names itself
  // uses its own kind's id prefix.
  if (const util::Json* input = util::get_array(body, "input")) {
    for (std::size_t i = 0; i < input->size(); ++i) {
      const util::Json& item = (*input)[i];
      auto type = util::get_string(item, "type");
      // Only an empty string is refused here; a reasoning item without the member passes this
      // test.
      if (type == "reasoning" && util::get_string(item, "encrypted_content") == "") {
        return fault("Invalid 'input[{}].encrypted_content': string too short. Expected a string with minimum length 1, "
                     "but got an empty string instead.", i);
      }
      auto id = util::get_string(item, "id");
      if (!id) continue;
      // An empty prefix means the kind is not checked. A function call with the id "call_1" is
      // refused, "fc_1" passes, and a message item may have any id.
      std::string_view prefix = type == "function_call" ? "fc" : type == "reasoning" ? "rs" : "";
      if (!prefix.empty() && !id->starts_with(prefix)) {
        return fault("Invalid 'input[{}].id': '{}'. Expected an ID that begins with '{}'.", i, *id, prefix);
      }
    }
  }
  if (const util::Json* tools = util::get_array(body, "tools")) {
    for (std::size_t i = 0; i < tools->size(); ++i) {
      const util::Json& tool = (*tools)[i];
      if (util::get_string(tool, "type") != "function") continue;
      // A nested `function` object is the Chat Completions form of a tool; the Responses form has
      // the name at the top level of the tool.
      if (util::has_member(tool, "function")) return fault("Unknown parameter: 'tools[{}].function'.", i);
      if (!util::get_string(tool, "name")) return fault("Missing required parameter: 'tools[{}].name'.", i);
    }
  }
  // A choice given as a string, such as "auto", names no tool and needs no check.
  if (const util::Json* choice = util::member(body, "tool_choice"); choice != nullptr && choice->is_object()) {
    auto type = util::get_string(*choice, "type");
    if ((type == "function" || type == "custom") && !util::get_string(*choice, "name")) {
      return fault("Missing required parameter: 'tool_choice.name'.");
    }
  }
  return std::nullopt;
}

// The provider's 400, in its dialect, for a request whose shape it refuses (when strict).
std::optional<UpstreamAnswer> refusal_of(const FakeUpstream::State& state, const UpstreamRequest& seen) {
  if (!state.strict.load()) return std::nullopt;
  auto fault = provider_refusal(seen.method, seen.target, seen.body);
  if (!fault) return std::nullopt;
  // provider_refusal() finds fault only on the messages and responses paths, so a target that is
  // not a responses path must be a messages path here.
  return is_responses_path(seen.target) ? UpstreamAnswer::openai_error(400, "invalid_request_error", *fault)
                                        : UpstreamAnswer::anthropic_error(400, "invalid_request_error", *fault);
}

asio::awaitable<http::Response> answer(std::shared_ptr<FakeUpstream::State> state, http::Request req) {
  UpstreamRequest seen = describe(req);
  auto body = co_await req.read_body(state->options.body_limit);
  // Returned before admit(), so a request whose body cannot be read within the limit takes no
  // scripted answer, gets no record and is not counted.
  if (!body) co_return http::Response::text(413, body.error().full_text());
  seen.body = std::move(*body);
  // Worked out before `seen` is moved into admit(). A refused request is still recorded and
  // counted, with the refusal as its answer.
  std::optional<UpstreamAnswer> refusal = refusal_of(*state, seen);
  auto admitted = state->admit(std::move(seen), std::move(refusal));
  // Created as soon as there is an index, so that a client leaving at any later point is noted. On
  // the no-answer path this local is the only owner and goes when the coroutine is dropped.
  auto guard = std::make_shared<AnswerGuard>(state, admitted.first);
  if (admitted.second.no_answer) {
    co_await sleep_forever();
    co_return http::Response::empty(500);
  }
  if (admitted.second.head_cut) {
    state->end(admitted.first, AnswerEnd::complete);
    co_return http::Response::text(500, "fake upstream: a cut head is written on raw_url only");
  }
  co_return reply_for(state, admitted.first, std::move(admitted.second), std::move(guard));
}

// Reads one request off a connection of the raw port: false when the connection ends first.
bool read_raw_request(asio::ip::tcp::socket& socket, UpstreamRequest& seen) {
  boost::system::error_code ec;
  std::string buffer;
  char bytes[16 * 1024];
  std::size_t head_end = 0;
  // Reads until the blank line that ends the head. Bytes of the body may arrive in the same read;
  // they stay in `buffer` and start the body below.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const std::size_t n = socket.read_some(asio::buffer(bytes), ec);
    if (ec) return false;
    buffer.append(bytes, n);
  }
  std::string_view head = std::string_view(buffer).substr(0, head_end);
  std::string_view line = head.substr(0, head.find("\r\n"));
  seen.method = std::string(line.substr(0, line.find(' ')));
  // Steps over the method and its space: "POST /v1/messages HTTP/1.1" becomes "/v1/messages
  // HTTP/1.1". The min() covers a line without a space, where the method is the whole line and one
  // more character would pass its end.
  line.remove_prefix(std::min(line.size(), seen.method.size() + 1));
  seen.target = std::string(line.substr(0, line.find(' ')));
  std::size_t length = 0;
  bool expects_continue = false;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const std::size_t from = at + 2;
    // Moved on to the next line end before the field is looked at, so the `continue` for a line
    // without a colon still advances. For the last field it is npos, which makes the field run to
    // the end of the head and ends the loop.
    at = head.find("\r\n", from);
    std::string_view field = head.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = util::ascii_lower(field.substr(0, colon));
    std::string value(util::trim(field.substr(colon + 1)));
    if (name == "content-length") length = std::stoul(value);
    if (name == "expect" && util::ascii_iequals(value, "100-continue")) expects_continue = true;
    seen.headers.emplace_back(std::move(name), std::move(value));
  }
  // A client that sent this expectation may hold its body back until it gets the interim reply, so
  // it has to be written before the rest of the body is read.
  if (expects_continue) asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
  seen.body = buffer.substr(head_end + 4);
  while (!ec && seen.body.size() < length) {
    const std::size_t n = socket.read_some(asio::buffer(bytes), ec);
    seen.body.append(bytes, n);
  }
  seen.peer = http::endpoint_text(socket.remote_endpoint(ec));
  return !ec;
}

// What the raw port writes for an answer: its cut head, or the whole reply.
std::string raw_reply(const UpstreamAnswer& answer) {
  if (answer.head_cut) return *answer.head_cut;
  std::string body;
  for (const auto& piece : answer.pieces) body += piece;
  std::string reply = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, http::reason_phrase(answer.status));
  for (const auto& [name, value] : answer.headers) reply += fmt::format("{}: {}\r\n", name, value);
  // The length is taken from the joined pieces, so scripts for this port should not set their own
  // content-length. The close header matches serve(), which ends the connection after one reply.
  reply += fmt::format("content-length: {}\r\nconnection: close\r\n\r\n", body.size());
  return reply + body;
}

http::Router build_router(std::shared_ptr<FakeUpstream::State> state) {
  http::Router router;
  // The handler holds a share of the state, so the state lasts as long as the router does.
  router.fallback([state](http::Request req) { return answer(state, std::move(req)); });
  return router;
}

}  // namespace

// The expected byte at any position of a filler body, for checking a received body without keeping
// a copy: offsets 0, 25 and 26 give 'a', 'z' and 'a'.
char filler_byte(std::size_t offset) { return static_cast<char>('a' + offset % 26); }

// Returns the error text a provider would give, or nothing when the shape is accepted. Other
// methods and paths are not judged, and a body that is not a JSON object is refused before any
// field is examined.
std::optional<std::string> provider_refusal(std::string_view method, std::string_view target, std::string_view body) {
  const bool messages = is_messages_path(target);
  if (method != "POST" || (!messages && !is_responses_path(target))) return std::nullopt;
  auto parsed = util::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::string("The request body is not a valid JSON object.");
  return messages ? messages_fault(*parsed) : responses_fault(*parsed);
}

// ---- answers ----

UpstreamAnswer UpstreamAnswer::text(unsigned status, std::string body, std::string content_type) {
  UpstreamAnswer a;
  a.status = status;
  a.headers.emplace_back("content-type", std::move(content_type));
  a.pieces.push_back(std::move(body));
  return a;
}

UpstreamAnswer UpstreamAnswer::json(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

UpstreamAnswer UpstreamAnswer::html(unsigned status, std::string body) {
  return text(status, std::move(body), "text/html; charset=utf-8");
}

UpstreamAnswer UpstreamAnswer::sse_file(const std::filesystem::path& file, std::vector<std::size_t> cuts,
                                        std::chrono::milliseconds delay) {
  std::error_code ec;
  // Checked first so that a wrong path in a test stops it with the file's name in the message.
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw std::runtime_error("fake upstream: no stream file " + file.string());
  }
  return sse(read_file(file), std::move(cuts), delay);
}

UpstreamAnswer UpstreamAnswer::sse(std::string stream, std::vector<std::size_t> cuts, std::chrono::milliseconds delay) {
  UpstreamAnswer a;
  a.headers.emplace_back("content-type", "text/event-stream");
  a.headers.emplace_back("cache-control", "no-cache");
  // The loop needs ascending cuts. Duplicates, zero and cuts at or past the end are skipped, so no
  // piece is empty: "abcdef" with cuts 4, 2, 2 and 9 gives "ab", "cd" and "ef".
  std::sort(cuts.begin(), cuts.end());
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (cut <= from || cut >= stream.size()) continue;
    a.pieces.push_back(stream.substr(from, cut - from));
    from = cut;
  }
  if (from < stream.size()) a.pieces.push_back(stream.substr(from));
  a.delay = delay;
  // Forces streaming even when there is only one piece, which would otherwise be sent as a plain
  // response.
  a.chunked = true;
  return a;
}

UpstreamAnswer UpstreamAnswer::sse_bytewise(std::string stream, std::chrono::milliseconds delay) {
  std::vector<std::size_t> cuts(stream.size());
  // One cut at each offset, so "abc" gets cuts 0, 1 and 2. sse() drops the 0, which leaves the
  // pieces "a", "b" and "c".
  for (std::size_t i = 0; i < cuts.size(); ++i) cuts[i] = i;
  return sse(std::move(stream), std::move(cuts), delay);
}

// Built on sse(), so the answer is streamed and its head goes out; the silent ending then keeps
// the connection open until the client leaves.
UpstreamAnswer UpstreamAnswer::head_then_silence(unsigned status) {
  UpstreamAnswer a = sse("");
  a.status = status;
  a.ending = Ending::silence;
  return a;
}

UpstreamAnswer UpstreamAnswer::none() {
  UpstreamAnswer a;
  a.no_answer = true;
  return a;
}

// Stores only the sizes. write_answer() cuts the bytes from the shared block as it goes, so memory
// use does not grow with `total`.
UpstreamAnswer UpstreamAnswer::filler(std::size_t total, std::size_t piece) {
  UpstreamAnswer a;
  a.headers.emplace_back("content-type", "application/octet-stream");
  a.filler_bytes = total;
  a.filler_piece = piece;
  return a;
}

// A complete reply with fixed id and token counts, 12 in and 7 out, so tests can compare usage
// exactly. The OpenAI replies below use the same counts, with a total of 19.
UpstreamAnswer UpstreamAnswer::anthropic_message(std::string_view text, std::string_view model) {
  util::Json body = {{"id", "msg_fake_01"},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", model},
                     {"content", util::Json::array({{{"type", "text"}, {"text", text}}})},
                     {"stop_reason", "end_turn"},
                     {"stop_sequence", nullptr},
                     {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
  return json(200, body.dump());
}

UpstreamAnswer UpstreamAnswer::anthropic_error(unsigned status, std::string_view type, std::string_view message) {
  util::Json body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
  return json(status, body.dump());
}

UpstreamAnswer UpstreamAnswer::openai_chat(std::string_view text, std::string_view model) {
  util::Json body = {
      {"id", "chatcmpl-fake01"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", model},
      {"choices", util::Json::array({{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", text}}},
                                      {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19}}}};
  return json(200, body.dump());
}

UpstreamAnswer UpstreamAnswer::openai_responses(std::string_view text, std::string_view model) {
  util::Json message = {{"type", "message"},
                        {"id", "msg_fake01"},
                        {"status", "completed"},
                        {"role", "assistant"},
                        {"content", util::Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", util::Json::array()}}})}};
  util::Json body = {{"id", "resp_fake01"},
                     {"object", "response"},
                     {"created_at", 1700000000},
                     {"status", "completed"},
                     {"model", model},
                     {"output", util::Json::array({message})},
                     {"usage", {{"input_tokens", 12}, {"output_tokens", 7}, {"total_tokens", 19}}}};
  return json(200, body.dump());
}

UpstreamAnswer UpstreamAnswer::openai_error(unsigned status, std::string_view type, std::string_view message) {
  util::Json body = {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
  return json(status, body.dump());
}

// For raw_url only: the raw port writes these bytes and closes, while the ordinary port answers
// such a script with a 500.
UpstreamAnswer UpstreamAnswer::cut_head(std::string head) {
  UpstreamAnswer a;
  a.head_cut = std::move(head);
  return a;
}

// Keeps the first `offset` bytes across the pieces: "abcd" and "efgh" cut at 6 become "abcd" and
// "ef". An offset of 0 drops all pieces, and one past the end keeps them all, but the answer still
// ends as cut. Repeated bytes are not shortened.
UpstreamAnswer& UpstreamAnswer::cut_at(std::size_t offset) {
  std::vector<std::string> kept;
  std::size_t total = 0;
  for (auto& piece : pieces) {
    // Stops before a piece that would add nothing, so a cut that falls exactly between two pieces
    // leaves no empty one behind.
    if (total >= offset) break;
    std::size_t take = std::min(piece.size(), offset - total);
    total += take;
    piece.resize(take);
    kept.push_back(std::move(piece));
  }
  pieces = std::move(kept);
  if (filler_bytes > 0) filler_bytes = std::min(filler_bytes, offset);
  ending = Ending::cut;
  return *this;
}

// The repeats follow the ordinary pieces and come before the ending. `total` is a minimum in
// bytes, not a number of copies.
UpstreamAnswer& UpstreamAnswer::then_repeat(std::string piece, std::size_t total) {
  repeated = std::move(piece);
  repeated_bytes = total;
  return *this;
}

UpstreamAnswer& UpstreamAnswer::then_silence() {
  ending = Ending::silence;
  return *this;
}

// Appends without replacing, so a script can send the same name twice; a content-type set by the
// factory function stays in the list.
UpstreamAnswer& UpstreamAnswer::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// ---- requests ----

std::optional<std::string> UpstreamRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (util::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t UpstreamRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return util::ascii_iequals(h.first, name); }));
}

// ---- the server ----

// The port of raw_url: one thread that takes one connection at a time, reads its request and
// writes the reply by hand.
class FakeUpstream::RawPort {
 public:
  explicit RawPort(std::shared_ptr<State> state)
      : state_(std::move(state)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPort() {
    // Set before the connection below is made. The other way round, the thread could take that
    // connection, find nothing to stop for and block in accept again, and join() would never
    // return.
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);  // wakes the accept
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    while (!stopping_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      // The connection that wakes the accept lands here with `stopping_` set, so it is never read
      // as a request or counted.
      if (ec || stopping_) return;
      UpstreamRequest seen;
      if (!read_raw_request(socket, seen)) continue;
      std::optional<UpstreamAnswer> refusal = refusal_of(*state_, seen);
      auto [index, answer] = state_->admit(std::move(seen), std::move(refusal));
      const std::string reply = raw_reply(answer);
      asio::write(socket, asio::buffer(reply), ec);
      // Counts the whole reply, status line and headers included, whereas the ordinary port counts
      // body bytes only.
      state_->add_sent(index, reply.size());
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      socket.close(ec);
      // Noted after the socket is closed, so a test woken by wait_for_end() finds the connection
      // already finished on this side. There is no guard on this port: the ending comes from the
      // script, not from what the client did.
      state_->end(index, answer.head_cut ? AnswerEnd::cut : AnswerEnd::complete);
    }
  }

  std::shared_ptr<State> state_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

FakeUpstream::FakeUpstream(FakeUpstreamOptions options) : state_(std::make_shared<State>()) {
  // The options go in before the server is created, because its threads may read them as soon as
  // it runs.
  state_->options = options;
  state_->strict.store(options.strict);
  TestServerOptions serve;
  serve.threads = options.threads;
  server_ = std::make_unique<TestServer>(build_router(state_), serve);
}

// Defined here, where State and RawPort are complete types, since destroying the owned raw port
// needs its full definition.
FakeUpstream::~FakeUpstream() = default;

std::uint16_t FakeUpstream::port() const { return server_->port(); }

std::string FakeUpstream::url(std::string_view path) const { return server_->url(path); }

std::string FakeUpstream::raw_url(std::string_view path) const {
  // Keeps two threads that ask for the first raw URL at the same time from opening two ports.
  std::lock_guard lock(raw_port_mutex_);
  if (!raw_port_) raw_port_ = std::make_unique<RawPort>(state_);  // opened by its first user
  return fmt::format("http://127.0.0.1:{}{}", raw_port_->port(), path);
}

void FakeUpstream::push(UpstreamAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(answer));
}

void FakeUpstream::set_default(UpstreamAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(answer);
}

// An empty function removes the responder and returns to the queue and the fallback.
void FakeUpstream::set_responder(std::function<UpstreamAnswer(const UpstreamRequest&)> responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

void FakeUpstream::release() {
  std::lock_guard lock(state_->mutex);
  // Set under the same lock that wait_for_release() takes, so each answer either sees the flag or
  // is already among the holds let go on the next line.
  state_->released = true;
  state_->let_holds_go();
}

void FakeUpstream::release_held() {
  std::lock_guard lock(state_->mutex);
  state_->let_holds_go();
}

void FakeUpstream::set_strict(bool strict) { state_->strict.store(strict); }

// Returns copies, so the caller can inspect them while further requests are being recorded. The
// list is empty when recording is off.
std::vector<UpstreamRequest> FakeUpstream::requests() const {
  std::lock_guard lock(state_->mutex);
  std::vector<UpstreamRequest> out;
  out.reserve(state_->records.size());
  for (const auto& r : state_->records) out.push_back(r.request);
  return out;
}

std::size_t FakeUpstream::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

bool FakeUpstream::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is tested before sleeping, so requests that came before the call count too.
  // Returns false if fewer than `n` were admitted by the timeout.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->seen >= n; });
}

AnswerEnd FakeUpstream::answer_end(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  // An index without a record reads as `running`, so this value alone does not show that the
  // request has arrived.
  return index < state_->records.size() ? state_->records[index].end : AnswerEnd::running;
}

std::size_t FakeUpstream::bytes_sent(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  return index < state_->records.size() ? state_->records[index].sent : 0;
}

AnswerEnd FakeUpstream::wait_for_end(std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Also waits for the record itself, so it may be called before the request is made. On timeout
  // the result is `running`, and with recording off that is what it returns after the full wait.
  state_->changed.wait_for(lock, timeout, [&] {
    return index < state_->records.size() && state_->records[index].end != AnswerEnd::running;
  });
  return index < state_->records.size() ? state_->records[index].end : AnswerEnd::running;
}

}  // namespace testkit
