// A map from the log writer's tickets to small values, kept in one flat table: the writer
// looks a ticket up, adds it or forgets it several times per request, and a node-based map
// would allocate and free a node each time on the writer thread. Open addressing with linear
// probing; a removal shifts the entries after it back, so no tombstones pile up. Ticket 0
// (no ticket) is never a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace observability {

template <typename Value>
class TicketMap {
 public:
  using Key = std::uint64_t;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  [[nodiscard]] Value* find(Key key) noexcept {
    if (size_ == 0 || key == 0) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == 0) return nullptr;
    }
  }
  [[nodiscard]] const Value* find(Key key) const noexcept { return const_cast<TicketMap*>(this)->find(key); }

  // The entry of `key`, added with `value` when there was none; true when added.
  std::pair<Value*, bool> try_emplace(Key key, Value value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = home(key);
    for (; slots_[i].key != 0; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return {&slots_[i].value, false};
    }
    slots_[i].key = key;
    slots_[i].value = std::move(value);
    ++size_;
    return {&slots_[i].value, true};
  }
  // Sets the entry of `key` to `value`.
  void assign(Key key, Value value) {
    auto [entry, added] = try_emplace(key, value);
    if (!added) *entry = std::move(value);
  }

  bool erase(Key key) noexcept {
    if (size_ == 0 || key == 0) return false;
    std::size_t i = home(key);
    while (slots_[i].key != key) {
      if (slots_[i].key == 0) return false;
      i = (i + 1) & mask_;
    }
    // Entries after the hole that could sit in it move back, so every probe still ends at
    // the first empty slot.
    for (std::size_t j = (i + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
      const std::size_t wanted = home(slots_[j].key);
      if (((j - wanted) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    }
    slots_[i].key = 0;
    slots_[i].value = Value{};
    --size_;
    return true;
  }

  template <typename Visit>
  void for_each(Visit&& visit) const {
    if (size_ == 0) return;
    for (const Slot& slot : slots_) {
      if (slot.key != 0) visit(slot.key, slot.value);
    }
  }

  // Forgets every entry and keeps the table for reuse.
  void clear() noexcept {
    if (size_ == 0) return;
    for (Slot& slot : slots_) slot = Slot{};
    size_ = 0;
  }
  // Forgets every entry and gives the table's memory back.
  void release() noexcept {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
    mask_ = 0;
  }
  // Moves the entries into the smallest table that holds them (none when empty), giving back
  // what a burst made it grow to.
  void shrink_to_fit() {
    std::vector<Slot> old;
    old.swap(slots_);
    size_ = 0;
    mask_ = 0;
    for (Slot& slot : old) {
      if (slot.key != 0) try_emplace(slot.key, std::move(slot.value));
    }
  }

 private:
  struct Slot {
    Key key = 0;
    Value value{};
  };

  [[nodiscard]] std::size_t home(Key key) const noexcept {
    // Tickets are handed out in order; multiplying spreads neighbours over the table.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (Slot& slot : old) {
      if (slot.key != 0) try_emplace(slot.key, std::move(slot.value));
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
};

}  // namespace observability
