// The two things a translated or collapsed stream reads from the world rather than from the
// upstream text: the clock behind the `created` times it writes, and the source of the ids it
// makes up (message, response and call ids the upstream did not give). The translators and
// collapses take them as an argument, as the converters take their clock, so the server passes
// the real ones and tests pass fixed ones and compare their outputs byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/convert/clock.h"

namespace stream {

class IdSource {
 public:
  virtual ~IdSource() = default;
  // The text behind an id's dialect prefix.
  [[nodiscard]] virtual std::string suffix() const = 0;
};

// Ids from the current time: nanoseconds as lowercase hex (nanoid_like).
const IdSource& system_ids() noexcept;

// An id source that gives the same suffix every time.
class FixedIds final : public IdSource {
 public:
  explicit FixedIds(std::string suffix) : suffix_(std::move(suffix)) {}
  [[nodiscard]] std::string suffix() const override { return suffix_; }

 private:
  std::string suffix_;
};

// A clock and an id source, held by pointer so a translator stays movable; both must outlive
// whatever holds the stamps. The default is the real clock and the time-based ids.
struct Stamps {
  const convert::Clock* clock = &convert::system_clock();
  const IdSource* ids = &system_ids();

  [[nodiscard]] int64_t now_seconds() const { return clock->unix_seconds(); }
  // `prefix` followed by a fresh suffix, e.g. "msg_18b2...".
  [[nodiscard]] std::string id(std::string_view prefix) const { return std::string(prefix) + ids->suffix(); }
};

}  // namespace stream
