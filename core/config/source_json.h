// A JSON tree for reading configuration records: unlike a generic JSON value it keeps every
// member of an object in text order, repeated keys included, and the byte offset of every
// value and key, so that the reader can refuse a repeated key and say where it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"
#include "core/util/result.h"

namespace config {

struct SourceMember;

struct SourceNode {
  enum class Kind : uint8_t { null_value, boolean, integer, floating, string, array, object };
  static constexpr size_t kNoOffset = static_cast<size_t>(-1);

  Kind kind = Kind::null_value;
  bool boolean = false;
  // Integers (no fraction, no exponent): sign and magnitude; `overflow` when the value fits
  // neither int64 nor uint64.
  bool negative = false;
  bool overflow = false;
  uint64_t magnitude = 0;
  // String contents (unescaped), or a number's literal text (for messages).
  std::string text;
  std::vector<SourceNode> items;      // array elements
  std::vector<SourceMember> members;  // object members, in order, repeats kept
  size_t offset = kNoOffset;          // where the value starts in the text
};

struct SourceMember {
  std::string key;
  size_t key_offset = SourceNode::kNoOffset;
  SourceNode value;
};

// Parses one JSON document: JSON white space around it only, no byte-order mark, valid
// UTF-8, nesting at most util::kMaxJsonDepth. Errors end with "at line L column C".
util::Result<SourceNode> parse_source_json(std::string_view text);

// The tree of a generic value (object members in the value's own order, no offsets).
// Refuses nesting deeper than util::kMaxJsonDepth.
util::Result<SourceNode> source_from_json(const util::OrderedJson& value);

// 1-based line and column (columns count characters, not bytes) of `offset` in `text`.
struct SourcePosition {
  size_t line = 1;
  size_t column = 1;
};
SourcePosition position_of(std::string_view text, size_t offset) noexcept;

}  // namespace config
