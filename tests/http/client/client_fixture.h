// A runtime, a fake upstream on 127.0.0.1 and a client without proxies (one multi handle
// per worker, as the gateway builds it), for the outbound client's tests; `run` drives one
// coroutine to its end on worker 0.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <vector>

#include <optional>
#include <set>
#include <string>

#include "http/client.h"
#include "http/runtime.h"
#include "support/fake_upstream.h"
#include "core/util/json.h"
#include "core/util/text.h"

namespace asio = boost::asio;

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() { use_client(http::ClientOptions{}); }

  // Replaces the client with one built with `options`; false when it cannot be built.
  bool use_client(const http::ClientOptions& options) {
    auto made = http::Client::create(rt, options);
    if (!made) return false;
    client_.emplace(std::move(*made));
    return true;
  }

  http::Client& client() { return *client_; }

  template <class F>
  void run(F coroutine) {
    ASSERT_TRUE(client_);
    rt.block_on(coroutine());
  }

  template <class F>
  std::string run_text(F coroutine) {
    return rt.block_on(coroutine());
  }

  // A GET of `path` on the fake, its answer read whole: empty when both worked, else the error.
  asio::awaitable<std::string> get_read_whole(std::string path) {
    http::ClientRequest request{.url = upstream.url(path)};
    auto res = co_await client().send(std::move(request));
    if (!res) co_return res.error().message;
    auto whole = co_await res->read_all();
    co_return whole ? std::string() : whole.error().message;
  }

  // `calls` GETs of `path` on worker 0, all started in one turn of its loop so that every one
  // is under way before any answer is read, each answer read whole: empty when all worked,
  // else the errors. The runtime must be started.
  std::string calls_at_once(int calls, const std::string& path) {
    std::promise<std::vector<std::future<std::string>>> spawned;
    asio::post(rt.worker(0), [&] {
      std::vector<std::future<std::string>> started;
      for (int i = 0; i < calls; ++i) {
        started.push_back(asio::co_spawn(rt.worker(0), get_read_whole(path), asio::use_future));
      }
      spawned.set_value(std::move(started));
    });
    std::string failures;
    for (auto& result : spawned.get_future().get()) failures += result.get();
    return failures;
  }
  // One GET of `path` on worker 0, as calls_at_once.
  std::string call_alone(const std::string& path) {
    return asio::co_spawn(rt.worker(0), get_read_whole(path), asio::use_future).get();
  }

  // How many connections (peers) the requests the fake saw, from the `first`th on, came over.
  std::size_t connections_from(std::size_t first) {
    std::set<std::string> peers;
    const auto seen = upstream.requests();
    for (std::size_t i = first; i < seen.size(); ++i) peers.insert(seen[i].peer);
    return peers.size();
  }
  // A GET of `path` on the fake whose body has begun: the call and its first chunk, or none
  // (the failure reported) when either did not come.
  struct Begun {
    http::ClientResponse response;
    std::string first;
  };
  asio::awaitable<std::optional<Begun>> get_first_chunk(std::string path) {
    http::ClientRequest request{.url = upstream.url(path)};
    auto res = co_await client().send(std::move(request));
    EXPECT_TRUE(res);
    if (!res) co_return std::nullopt;
    auto first = co_await res->next_chunk();
    EXPECT_TRUE(first && *first);
    if (!first || !*first) co_return std::nullopt;
    co_return Begun{std::move(*res), std::move(**first)};
  }

  // Sends `request` and reads its answer whole: empty when the answer is `expected`, else
  // what went wrong.
  asio::awaitable<std::string> answer_mismatch(http::ClientRequest request, std::string expected) {
    const std::string url = request.url;
    auto res = co_await client().send(std::move(request));
    if (!res) co_return res.error().message;
    auto whole = co_await res->read_all();
    if (!whole) co_return whole.error().message;
    co_return *whole == expected ? std::string() : url + " answered " + *whole + "; ";
  }

  http::Runtime rt{2};
  testkit::FakeUpstream upstream;
  std::optional<http::Client> client_;  // dropped before the runtime
};
