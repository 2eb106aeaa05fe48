// The admin read pool and the export thread.
#include "server/read_pool.h"

#include <atomic>

#include "http/runtime.h"

namespace read_pool {

namespace {
std::atomic<bool> made{false};
std::atomic<bool> export_made{false};
}  // namespace

boost::asio::thread_pool& pool() {
  // Never destroyed: reads may still complete while the process shuts down.
  static auto* instance = [] {
    auto* threads = new boost::asio::thread_pool(kThreads);
    http::name_pool_threads(*threads, kThreads, "read");
    made = true;
    return threads;
  }();
  return *instance;
}

boost::asio::thread_pool& export_pool() {
  // Never destroyed, as the read pool.
  static auto* instance = [] {
    auto* threads = new boost::asio::thread_pool(kExportThreads);
    http::name_pool_threads(*threads, kExportThreads, "export");
    export_made = true;
    return threads;
  }();
  return *instance;
}

void on_every_thread(const std::function<void()>& fn) {
  if (made) http::on_each_thread(pool(), kThreads, fn);
  if (export_made) http::on_each_thread(export_pool(), kExportThreads, fn);
}

}  // namespace read_pool
