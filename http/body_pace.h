// The least pace a request body must keep, the same over HTTP/1.1 and HTTP/2. Internal to
// the connections.
//
// A client that sends a head and then trickles its body would hold a connection (or a
// stream) and a handler for as long as it likes. Only the time spent waiting for body bytes
// counts: a handler that reads slowly (or not yet) is not the client's fault. After a grace
// period, that waiting must have brought at least `min_rate` bytes a second on average, and
// no single stretch of it may pass `idle` without a byte; a body that falls behind is ended
// with 408 by its connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace http::detail {

struct BodyPaceTerms {
  std::chrono::milliseconds grace{5'000};
  std::uint32_t min_rate = 240;  // bytes a second; 0: no rate, only the idle limit
  std::chrono::milliseconds idle{30'000};
};

class BodyPace {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit BodyPace(const BodyPaceTerms& terms) : terms_(terms) {}

  // How long the next wait for body bytes may last; zero: the body is too slow.
  Duration allowance() const {
    Duration earned = Duration::max();
    if (terms_.min_rate > 0) {
      // Microseconds keep the product far from overflow for any body a server would take.
      const auto paid = std::chrono::microseconds(received_ * 1'000'000 / terms_.min_rate);
      earned = std::max<Duration>(terms_.grace, paid) - waited_;
    }
    const Duration left = std::min<Duration>(earned, terms_.idle - since_byte_);
    return std::max(left, Duration::zero());
  }

  // A wait for body bytes lasted `d`.
  void waited(Duration d) {
    waited_ += d;
    since_byte_ += d;
  }
  // Body bytes reached the handler, whether they came after a wait or were there already.
  void received(std::uint64_t bytes) {
    if (bytes == 0) return;
    received_ += bytes;
    since_byte_ = Duration::zero();
  }

 private:
  BodyPaceTerms terms_;
  std::uint64_t received_ = 0;
  Duration waited_{};
  Duration since_byte_{};
};

}  // namespace http::detail
