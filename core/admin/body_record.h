// The one reader of the admin API's fixed body records (custom endpoint, preset name, key
// creation, provider test bodies). A record is read from an object by member name or from an
// array holding its members in declaration order. Unknown members are ignored, a top-level
// member given as null counts as absent, a member named twice is refused, and numbers keep
// the type they were written with (2.5 is no integer). Nested records keep their own rules.
//
//   auto record = admin::BodyRecord::open(root, text, "CreateApiKeyBody", kMembers);
//   if (!record) ... record.error() is the BodyFault ...;
//   auto name = record->read<std::string>(0);
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/codec.h"
#include "core/config/source_json.h"
#include "core/util/result.h"

namespace admin {

// Why a body cannot be read into its record. A syntax fault (an array with more elements
// than the record has members) is answered like malformed JSON (400), a shape fault like a
// value of the wrong type (422).
struct BodyFault {
  bool syntax = false;
  std::string message;

  bool operator==(const BodyFault&) const = default;
};

template <class T>
using BodyRead = util::Result<T, BodyFault>;

class BodyRecord {
 public:
  // Finds the members of `record` (named in messages as "struct {record}") in `root`,
  // parsed from `text`. The node and the text must outlive the returned reader.
  static BodyRead<BodyRecord> open(const config::SourceNode& root, std::string_view text,
                                   std::string_view record, std::span<const std::string_view> members);

  // The member at `index` of the declaration, or none when it is absent or null; a value of
  // the wrong shape fails with a message that starts with the member's path.
  template <class T>
  util::Result<std::optional<T>> read(size_t index) const {
    const config::SourceNode* node = nodes_[index];
    if (node == nullptr || node->kind == config::SourceNode::Kind::null_value) return std::optional<T>();
    auto value = config::body_value_from_source<T>(*node, text_, paths_[index]);
    if (!value) return std::move(value).error();
    return std::optional<T>(std::move(*value));
  }

 private:
  std::string_view text_;
  std::vector<const config::SourceNode*> nodes_;
  std::vector<std::string> paths_;
};

// Reads one member into `out`; on a fault stores it in `fault` and returns false.
template <class T>
bool read_member(const BodyRecord& record, size_t index, std::optional<T>& out, BodyFault& fault) {
  auto value = record.template read<T>(index);
  if (!value) {
    fault = BodyFault{false, value.error().message};
    return false;
  }
  out = std::move(*value);
  return true;
}

}  // namespace admin
