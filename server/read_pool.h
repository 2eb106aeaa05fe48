// Where the admin API reads the database: a small pool of its own, apart from the blocking
// pool and from the log writer, so that reads never queue behind writes that wait on a lock.
// A read first waits for the log writer's flush barrier, so it sees every row operation that
// was queued before it began (a request whose reply has gone out is in its log row). Log
// exports, each up to thousands of rows with their bodies, run on a thread of their own, one
// after another: however many are asked for at once, the read threads stay free for the reads
// a page waits on (the status, a page of logs).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "server/app_state.h"
#include "core/observability/log_writer.h"

namespace read_pool {

// How long a read waits for the writer at most; past it the read goes on with what is committed
// (the writer may be waiting on a lock held by another process).
inline constexpr std::chrono::milliseconds kBarrierLimit{10'000};

// The process's read pool (two threads), created on first use.
inline constexpr unsigned kThreads = 2;
boost::asio::thread_pool& pool();
// The export thread: exports queue for it in the order they came.
inline constexpr unsigned kExportThreads = 1;
boost::asio::thread_pool& export_pool();
// Runs `fn` once on each read and export thread, of the pools that were made, without waiting
// for it; only while no read runs (see http::on_each_thread).
void on_every_thread(const std::function<void()>& fn);

// Runs `read` on `threads` once the log writer has committed everything queued before the
// call, and resumes the caller on its own executor with the result.
//
// The pool thread hands the result back with one post through an executor that does not count
// as outstanding work, and keeps no copy of the caller's executor afterwards: once the caller
// has resumed, its event loop may stop and be destroyed at any moment (a reply sent, the server
// shut down), and a counted executor still held by the pool thread would then touch a freed
// event loop.
template <class F>
auto run_read_on(boost::asio::thread_pool& threads, const AppState& state, F read)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto start = [&threads, writer = state.log_writer, read = std::move(read)](auto handler) mutable {
    asio::post(threads, [writer = std::move(writer), read = std::move(read), handler = std::move(handler)]() mutable {
      std::exception_ptr failure;
      std::optional<Value> value;
      try {
        if (writer) (void)writer->flush(kBarrierLimit);
        if constexpr (std::is_void_v<R>) {
          read();
          value = true;
        } else {
          value.emplace(read());
        }
      } catch (...) {
        failure = std::current_exception();  // rethrown in the caller, as a coroutine would
      }
      auto caller = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.untracked);
      asio::post(std::move(caller), [handler = std::move(handler), failure, value = std::move(value)]() mutable {
        std::move(handler)(failure, std::move(value));
      });
    });
  };
  auto value =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Value>)>(
          std::move(start), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// A read on the read pool.
template <class F>
auto run_read(const AppState& state, F read) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return run_read_on(pool(), state, std::move(read));
}

// A log export, on the export thread.
template <class F>
auto run_export(const AppState& state, F read) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return run_read_on(export_pool(), state, std::move(read));
}

// Waits (blocking the calling thread) for the log writer's barrier; for admin writes that must
// come after the rows already queued (deleting logs), run on a blocking thread.
inline void wait_for_log_writes(const AppState& state) {
  if (state.log_writer) (void)state.log_writer->flush(kBarrierLimit);
}

}  // namespace read_pool
