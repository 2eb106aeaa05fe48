// Locating the members of a fixed body record; the values are read by the configuration codec.
#include "core/admin/body_record.h"

#include <fmt/format.h>

namespace admin {

namespace {

using Kind = config::SourceNode::Kind;

// Numbers and booleans are quoted with their value, while strings, arrays and objects give only
// their type, so their content stays out of the message.
std::string describe(const config::SourceNode& node) {
  switch (node.kind) {
    case Kind::null_value: return "null";
    case Kind::boolean: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::integer: return fmt::format("integer `{}`", node.text);
    case Kind::floating: return fmt::format("floating point `{}`", node.text);
    case Kind::string: return "string";
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

std::string at(std::string_view text, size_t offset) {
  // Without an offset the suffix is empty, so callers can append it unconditionally.
  if (offset == config::SourceNode::kNoOffset) return {};
  config::SourcePosition pos = config::position_of(text, offset);
  return fmt::format(" at line {} column {}", pos.line, pos.column);
}

}  // namespace

// Slot i of nodes_ and paths_ belongs to members[i], whichever form the body takes. The slots
// point into root, so root must outlive the reader.
BodyRead<BodyRecord> BodyRecord::open(const config::SourceNode& root, std::string_view text,
                                      std::string_view record, std::span<const std::string_view> members) {
  BodyRecord reader;
  reader.text_ = text;
  reader.nodes_.assign(members.size(), nullptr);
  reader.paths_.reserve(members.size());
  if (root.kind == Kind::object) {
    for (std::string_view name : members) reader.paths_.emplace_back(name);
    // Keys not in members are skipped, and a member without a key keeps its null slot; neither is
    // a fault here.
    for (const auto& member : root.members) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i] != member.key) continue;
        // An explicit null value also fills the slot, so repeating its key still counts as a
        // duplicate.
        if (reader.nodes_[i] != nullptr) {
          return BodyFault{false, fmt::format("duplicate field `{}`{}", member.key, at(text, member.key_offset))};
        }
        reader.nodes_[i] = &member.value;
        break;
      }
    }
    return reader;
  }
  if (root.kind == Kind::array) {
    // Arrays are matched by position and need exactly one item per member. With 3 members and 5
    // items, the fault points at items[3], the first surplus one.
    if (root.items.size() > members.size()) {
      return BodyFault{true, fmt::format("invalid length {}, expected fewer elements in array{}", root.items.size(),
                                         at(text, root.items[members.size()].offset))};
    }
    if (root.items.size() < members.size()) {
      return BodyFault{false, fmt::format("invalid length {}, expected struct {} with {} elements{}",
                                          root.items.size(), record, members.size(), at(text, root.offset))};
    }
    // The counts are equal by now, so indexing items by member is in range.
    for (size_t i = 0; i < members.size(); ++i) {
      reader.nodes_[i] = &root.items[i];
      reader.paths_.push_back(fmt::format("[{}]", i));
    }
    return reader;
  }
  return BodyFault{false, fmt::format("invalid type: {}, expected struct {}{}", describe(root), record,
                                      at(text, root.offset))};
}

}  // namespace admin
