// What nlohmann's tree of a JSON text costs on the heap, and the bound util::parse_json holds
// every parse to. The tree costs many times its text for small values (an empty object, 2
// bytes of text, takes about 90 bytes of heap), so a text whose tree would cost more than a
// floor plus a multiple of its length is refused before anything of it is built. Real
// requests and replies cost at most about 10 times their length (dense tool conversations,
// token log-probabilities), text-heavy ones (long conversations, base64 images) 1 to 4 times.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/util/result.h"

namespace util {

inline constexpr std::size_t kJsonTreeFloorBytes = std::size_t{8} << 20;
inline constexpr std::size_t kJsonTreeBytesPerTextByte = 12;
// The message of that refusal.
inline constexpr std::string_view kJsonTooManyValues = "JSON text holds too many values for its size";

// The most a parse of a text of `text_size` bytes may build.
std::size_t json_tree_budget(std::size_t text_size);
// The heap bytes nlohmann's tree of `text` would take, estimated from its tokens in one pass
// (strings stepped over a word at a time) and never below what it takes; stops once past
// `limit`. Allocation free.
std::size_t json_tree_bytes(std::string_view text, std::size_t limit);
// Whether a parse was refused for what its tree would cost.
bool is_json_too_costly(const Error& error);

}  // namespace util
