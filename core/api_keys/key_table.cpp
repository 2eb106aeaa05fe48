// Loading the key table, and the one table per database file that changes replace.
#include "core/api_keys/key_table.h"

#include "core/api_keys/store.h"
#include "core/storage/sqlite.h"

namespace api_keys {

struct KeyTableSlot {
  std::mutex mutex;
  std::shared_ptr<const KeyTable> table;  // null: to be loaded
};

namespace {

// One slot per database path, never removed (a handful per process).
struct Slots {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<KeyTableSlot>> slots;

  std::shared_ptr<KeyTableSlot> of(const std::filesystem::path& db_path) {
    std::lock_guard lock(mutex);
    auto& slot = slots[db_path.string()];
    if (!slot) slot = std::make_shared<KeyTableSlot>();
    return slot;
  }
};

Slots& slots() {
  static auto* instance = new Slots();
  return *instance;
}

}  // namespace

util::Result<std::shared_ptr<const KeyTable>> load_key_table(const std::filesystem::path& db_path) {
  auto db = open_db(db_path);
  if (!db) return std::move(db).error();
  auto statement = (*db)->prepare(
      "SELECT id, name, enabled, is_wildcard, allowed_endpoints, max_concurrency, key_hash FROM api_keys "
      "ORDER BY id");
  if (!statement) return std::move(statement).error();
  auto table = std::make_shared<KeyTable>();
  auto read = storage::for_each_row(*statement, [&](storage::RowReader& row) {
    KeyTableEntry entry{row.i64(0), row.text(1), row.i64(2) != 0, row.i64(3) != 0, row.opt_text(4), row.opt_i64(5)};
    std::optional<std::string> hash = row.opt_text(6);
    // The first wildcard row answers, as a lookup with LIMIT 1 would find it.
    if (entry.is_wildcard && !table->wildcard) table->wildcard = entry;
    if (hash) table->by_hash.emplace(std::move(*hash), std::move(entry));
  });
  if (!read) return std::move(read).error();
  return std::shared_ptr<const KeyTable>(std::move(table));
}

void note_keys_changed(const std::filesystem::path& db_path) {
  auto slot = slots().of(db_path);
  // Loaded under the slot's lock, so two changes in a row can never leave the older table.
  std::lock_guard lock(slot->mutex);
  auto loaded = load_key_table(db_path);
  slot->table = loaded ? std::move(*loaded) : nullptr;
}

KeyTableCache::KeyTableCache(const std::filesystem::path& db_path) : db_path_(db_path), slot_(slots().of(db_path)) {
  std::lock_guard lock(slot_->mutex);
  if (!slot_->table) {
    if (auto loaded = load_key_table(db_path_)) slot_->table = std::move(*loaded);
  }
}

util::Result<std::shared_ptr<const KeyTable>> KeyTableCache::current() {
  std::lock_guard lock(slot_->mutex);
  if (slot_->table) return slot_->table;
  auto loaded = load_key_table(db_path_);
  if (!loaded) return std::move(loaded).error();
  slot_->table = *loaded;
  return slot_->table;
}

}  // namespace api_keys
