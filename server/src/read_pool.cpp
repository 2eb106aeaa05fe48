// The admin read pool.
#include "read_pool.h"

namespace read_pool {

boost::asio::thread_pool& pool() {
  // Never destroyed: reads may still complete while the process shuts down.
  static auto* instance = new boost::asio::thread_pool(2);
  return *instance;
}

}  // namespace read_pool
