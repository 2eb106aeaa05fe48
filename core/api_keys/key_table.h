// The gateway keys as the request road reads them: an in-memory table (key hash -> key, and
// the wildcard key's state) loaded from the database and replaced after every change to a key
// made through this process, so that resolving a request's key needs no database trip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/util/result.h"

namespace api_keys {

// One stored key, as resolution needs it.
struct KeyTableEntry {
  int64_t id = 0;
  std::string name;
  bool enabled = false;
  bool is_wildcard = false;
  std::optional<std::string> allowed_endpoints;  // the stored JSON text
  std::optional<int64_t> max_concurrency;
};

struct KeyTable {
  std::optional<KeyTableEntry> wildcard;
  std::unordered_map<std::string, KeyTableEntry> by_hash;
};

// Reads every key of the database.
util::Result<std::shared_ptr<const KeyTable>> load_key_table(const std::filesystem::path& db_path);

// Loads the keys of `db_path` again into the tables that KeyTableCache objects read. Every key
// change of the store calls it once its write has committed, on the thread that made the
// change; a load that fails leaves the table to be loaded by the next lookup.
void note_keys_changed(const std::filesystem::path& db_path);

struct KeyTableSlot;

// The table of one database as the road reads it: loaded when the cache is made (at start-up)
// and replaced by note_keys_changed, so a lookup only copies a pointer.
class KeyTableCache {
 public:
  explicit KeyTableCache(const std::filesystem::path& db_path);
  // The current table; loads it first (a database read) only when no table is held.
  util::Result<std::shared_ptr<const KeyTable>> current();

 private:
  std::filesystem::path db_path_;
  std::shared_ptr<KeyTableSlot> slot_;
};

}  // namespace api_keys
