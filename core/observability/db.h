// The observability module's connection: borrowed from the shared pool, opened by the one
// connection rule when none is idle.
#pragma once

#include <filesystem>

#include "core/storage/connection.h"
#include "core/util/result.h"

namespace observability {

util::Result<storage::PooledConnection> open_db(const std::filesystem::path& db_path);

}  // namespace observability
