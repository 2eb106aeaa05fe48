// Toy handlers over every extractor and reply kind.
#include "test_routes.h"

#include <array>

#include "http/extract.h"
#include "http/runtime.h"

namespace http_test {

namespace {

using http::Request;
using http::Response;

// Builds a router of small handlers that report what they received in the status and body, so a
// test can judge the result from the reply. The extractor handlers share one shape: a false result
// is turned into its own rejection reply, and a good one is echoed as text or JSON. The slower and
// streaming handlers share a Probe instead, counting in `started` how many reached a known point
// and then waiting for a release or a long sleep. Stream producers capture what they need by
// value, because the handler's locals are gone once it has returned.
struct Rec {
  long long n = 0;
};

// The order of the checks matters: the key is looked up only in an object, and indexed only once
// it is known to exist. `{"n":7}` gives a Rec holding 7, while `{"n":"7"}`, `{"n":7.5}` and `[]`
// all end in the same error.
util::Result<Rec> to_rec(const util::Json& j) {
  if (!j.is_object() || !j.contains("n") || !j["n"].is_number_integer()) {
    return util::Error("missing field `n` or not an integer");
  }
  return Rec{j["n"].get<long long>()};
}

// Takes a view, so the text must outlive the suspended write. The callers here pass string
// literals, which do.
asio::awaitable<util::Result<void>> write_all(http::BodyWriter& w, std::string_view text) {
  co_return co_await w.write(text);
}

}  // namespace

http::Router build_test_router(std::shared_ptr<Probe> probe) {
  http::Router r;
  r.get("/hello", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "hello"); });
  r.post("/json", [](Request req) -> asio::awaitable<Response> {
    auto body = co_await http::json_body(req);
    if (!body) co_return body.rejection();
    co_return Response::json(200, *body);
  });
  r.post("/record", [](Request req) -> asio::awaitable<Response> {
    auto rec = co_await http::json_record<Rec>(req, to_rec);
    if (!rec) co_return rec.rejection();
    co_return Response::text(200, "n=" + std::to_string(rec->n));
  });
  r.post("/optional", [](Request req) -> asio::awaitable<Response> {
    auto rec = co_await http::optional_json_record<Rec>(req, to_rec);
    if (!rec) co_return rec.rejection();
    // Two layers are unwrapped here: the outer result has already passed, and the inner optional
    // says whether a record was given. A body of `{"n":5}` answers `n=5`.
    co_return Response::text(200, *rec ? "n=" + std::to_string((*rec)->n) : std::string("none"));
  });
  r.get("/items/{id}", [](Request req) -> asio::awaitable<Response> {
    auto id = http::path_i64(req, "id");
    if (!id) co_return id.rejection();
    co_return Response::text(200, "id=" + std::to_string(*id));
  });
  r.get("/names/{name}", [](Request req) -> asio::awaitable<Response> {
    auto name = http::path_text(req, "name");
    if (!name) co_return name.rejection();
    co_return Response::text(200, "name=" + *name);
  });
  r.get("/query", [](Request req) -> asio::awaitable<Response> {
    auto limit = http::query_record<long long>(
        req, [](const std::map<std::string, std::string>& m) -> util::Result<long long> {
          auto it = m.find("limit");
          if (it == m.end()) return util::Error("missing field `limit`");
          try {
            std::size_t used = 0;
            long long v = std::stoll(it->second, &used);
            // `stoll` stops quietly at the first non-digit, so `12x` yields 12 with `used` at 2
            // against a size of 3. Throwing here sends it to the same catch as text with no digits
            // or a number out of range.
            if (used != it->second.size()) throw std::invalid_argument("trailing");
            return v;
          } catch (const std::exception&) {
            return util::Error("limit: invalid digit found in string");
          }
        });
    if (!limit) co_return limit.rejection();
    co_return Response::text(200, "limit=" + std::to_string(*limit));
  });
  r.post("/upload", [](Request req) -> asio::awaitable<Response> {
    auto body = co_await req.read_body(16 * 1024 * 1024);
    if (!body) {
      // Only the error message tells an oversized body, over 16 MiB, from other read failures,
      // which become a plain 400.
      if (body.error().message == http::kLengthLimitExceeded) co_return http::body_too_large();
      co_return Response::text(400, body.error().full_text());
    }
    co_return Response::text(200, "got " + std::to_string(body->size()));
  });
  r.post("/forward", [probe](Request req) -> asio::awaitable<Response> {
    // Held in the coroutine frame, so its destructor runs both on a normal return and when the
    // frame is destroyed while suspended.
    Finaliser fin(probe);
    std::size_t got = 0;
    std::array<char, 4096> buf;
    for (;;) {
      auto n = co_await req.body().read_some(buf);
      // A read error and the end of the body both end the loop, and the reply reports the bytes
      // counted so far.
      if (!n || *n == 0) break;
      got += *n;
    }
    // Forces a real suspension between draining the body and counting the request, so `started`
    // rises only for handlers that were resumed after it.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
    ++probe->started;
    co_return Response::text(200, "forwarded " + std::to_string(got));
  });
  // Replies without reading the request body.
  r.post("/ignore", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "ignored"); });
  r.get("/status/{code}", [](Request req) -> asio::awaitable<Response> {
    auto code = http::path_i64(req, "code");
    if (!code) co_return code.rejection();
    co_return Response::empty(static_cast<unsigned>(*code));
  });
  r.get("/cookies", [](Request req) -> asio::awaitable<Response> {
    auto it = req.headers().find(http::Field::cookie);
    co_return Response::text(200, it == req.headers().end() ? std::string("(none)") : std::string(it->value()));
  });
  r.get("/peer", [](Request req) -> asio::awaitable<Response> {
    co_return Response::text(200, req.peer().address().to_string());
  });
  r.get("/worker", [](Request) -> asio::awaitable<Response> {
    auto place = http::Runtime::current();
    co_return Response::text(200, place.runtime == nullptr ? std::string("worker=none;")
                                                           : "worker=" + std::to_string(place.index) + ";");
  });
  r.get("/stream", [probe](Request) -> asio::awaitable<Response> {
    http::Headers headers;
    headers.set(http::Field::content_type, "text/event-stream");
    co_return Response::streaming(
        200, std::move(headers), http::StreamProducer([probe](http::BodyWriter& w) -> asio::awaitable<util::Result<void>> {
          // A failed first write ends the stream before the wait. Otherwise the whole body is
          // `firstsecond` or `firstlate`, which shows whether the release came.
          if (auto r = co_await write_all(w, "first"); !r) co_return r;
          bool released = co_await await_release(probe);
          co_return co_await write_all(w, released ? "second" : "late");
        }));
  });
  // One streamed reply with its head sent at once (`plain`) or held for the first chunk
  // (`held`). Its producer writes one chunk (`at-once`), none (`empty`), fails before writing
  // (`fails`), or flushes and then waits for the test's release before it writes (`waits`).
  r.get("/stream-head/{mode}/{kind}", [probe](Request req) -> asio::awaitable<Response> {
    auto mode = http::path_text(req, "mode");
    if (!mode) co_return mode.rejection();
    auto kind = http::path_text(req, "kind");
    if (!kind) co_return kind.rejection();
    http::Headers headers;
    headers.set(http::Field::content_type, "text/event-stream");
    Response res = Response::streaming(
        200, std::move(headers),
        http::StreamProducer([probe, kind = *kind](http::BodyWriter& w) -> asio::awaitable<util::Result<void>> {
          if (kind == "empty") co_return util::ok();
          if (kind == "fails") co_return util::Error("the producer failed");
          if (kind == "waits") {
            // Flushes before waiting, so the wait starts only after the flush has succeeded.
            if (auto flushed = co_await w.flush(); !flushed) co_return flushed;
            bool released = co_await await_release(probe);
            co_return co_await write_all(w, released ? "second" : "late");
          }
          co_return co_await write_all(w, "first");
        }));
    // Any mode other than `held` counts as `plain`, just as any unlisted kind writes one chunk.
    res.head_with_first_chunk = *mode == "held";
    co_return res;
  });
  r.get("/stream-forever", [probe](Request) -> asio::awaitable<Response> {
    // Shared ownership ties the Finaliser to the producer rather than to this handler, which
    // returns early. Copies of the lambda still share a single Finaliser.
    auto fin = std::make_shared<Finaliser>(probe);
    co_return Response::streaming(
        200, {}, http::StreamProducer([probe, fin](http::BodyWriter& w) -> asio::awaitable<util::Result<void>> {
          if (auto r = co_await w.write("first"); !r) co_return r;
          // Counted after the first write succeeds, so a test that sees the count knows that write
          // has completed.
          ++probe->started;
          co_await sleep_long();
          co_return co_await w.write("never");
        }));
  });
  r.get("/slow", [probe](Request) -> asio::awaitable<Response> {
    Finaliser fin(probe);
    // The Finaliser already exists at this point, so a test that sees the count can end the
    // request and expect its destructor to run.
    ++probe->started;
    co_await sleep_long();
    co_return Response::text(200, "too late");
  });
  r.get("/held", [probe](Request) -> asio::awaitable<Response> {
    // Counted before the wait, which lets a test hold off its release until the handler has been
    // entered.
    ++probe->started;
    bool released = co_await await_release(probe);
    co_return Response::text(200, released ? "released" : "late");
  });
  r.get("/config", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "config"); });
  r.put("/config", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "put"); });
  r.post("/only-post", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "posted"); });
  // The body text sets this 404 apart from the one made by `/status/404`, which is empty.
  r.fallback([](Request) -> asio::awaitable<Response> { co_return Response::text(404, "not found"); });
  return r;
}

}  // namespace http_test
