// Connection of the observability module.
#include "core/observability/db.h"

namespace observability {

util::Result<storage::PooledConnection> open_db(const std::filesystem::path& db_path) {
  return storage::acquire_connection(db_path);
}

}  // namespace observability
