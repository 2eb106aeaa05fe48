#include "change_lock.h"

#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

ChangeLock::Held::~Held() {
  if (channel_) channel_->try_send(boost::system::error_code{});
}

// The channel's own executor only runs nothing of ours: each receive completes on the
// executor of the coroutine that waits for it.
ChangeLock::ChangeLock() : channel_(std::make_shared<Channel>(boost::asio::system_executor(), 1)) {
  channel_->try_send(boost::system::error_code{});
}

boost::asio::awaitable<ChangeLock::Held> ChangeLock::acquire() {
  co_await channel_->async_receive(boost::asio::use_awaitable);
  co_return Held(channel_);
}
