// The time-based id source the server's streams use.
#include "core/stream/stamps.h"

#include "core/stream/sse.h"

namespace stream {

namespace {

class SystemIds final : public IdSource {
 public:
  [[nodiscard]] std::string suffix() const override { return nanoid_like(); }
};

}  // namespace

const IdSource& system_ids() noexcept {
  static const SystemIds ids;
  return ids;
}

}  // namespace stream
