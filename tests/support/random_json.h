// Seeded random and mutated JSON values for the fuzz tests (converters, proxy checks). Values lean
// towards the shapes the dialects use (their keys, type and role words, awkward strings and
// numbers at the edges of the integer types), so random input reaches deep paths instead of
// bouncing off the first type check. Deterministic for a seed: only the engine's raw output is
// used, never a standard distribution (whose results differ between library versions).
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"

namespace testkit {

class RandomJson {
 public:
  explicit RandomJson(uint64_t seed) : rng_(seed) {}

  // A random value nested at most `depth` levels.
  util::Json value(int depth = 5) {
    switch (below(depth <= 0 ? 5 : 8)) {
      case 0: return nullptr;
      case 1: return below(2) == 0;
      case 2: return number();
      case 3:
      case 4: return string();
      case 5: return array(depth - 1);
      default: return object(depth - 1);
    }
  }

  // A copy of `base` with one to four random edits: a node replaced, a key removed or added,
  // an array element dropped or doubled, a string or number swapped for an edge value.
  util::Json mutate(const util::Json& base) {
    util::Json out = base;
    const size_t edits = 1 + below(4);
    for (size_t i = 0; i < edits; ++i) edit(out, 0);
    return out;
  }

  // Half of the time a mutated seed (when seeds are given), otherwise a fresh random object.
  util::Json next(const std::vector<util::Json>& seeds) {
    if (!seeds.empty() && below(2) == 0) return mutate(seeds[below(seeds.size())]);
    if (below(10) == 0) return value(4);
    return object(5);
  }

  uint64_t raw() { return rng_(); }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

 private:
  static constexpr std::string_view kKeys[] = {
      "type", "role", "content", "text", "messages", "system", "tools", "tool_choice",
      "tool_calls", "function", "name", "arguments", "id", "call_id", "tool_use_id",
      "tool_call_id", "input", "input_schema", "parameters", "description", "source",
      "media_type", "data", "url", "image_url", "file", "file_id", "file_url", "file_data",
      "filename", "title", "thinking", "signature", "reasoning", "reasoning_content", "summary",
      "refusal", "usage", "input_tokens", "output_tokens", "prompt_tokens", "completion_tokens",
      "total_tokens", "cached_tokens", "prompt_tokens_details", "input_tokens_details",
      "cache_read_input_tokens", "cache_creation_input_tokens", "cache_read_tokens",
      "cache_creation_tokens", "choices", "message", "delta", "finish_reason", "stop_reason",
      "stop_sequence", "stop", "stop_sequences", "max_tokens", "max_completion_tokens",
      "max_output_tokens", "temperature", "stream", "metadata", "parallel_tool_calls",
      "disable_parallel_tool_use", "error", "code", "param", "status", "incomplete_details",
      "reason", "output", "output_text", "instructions", "effort", "budget_tokens", "response",
      "model", "object", "created", "detail", "previous_response_id", "store", "include",
      "top_p", "top_k", "user", "seed", "n"};
  static constexpr std::string_view kTypes[] = {
      "text", "image", "document", "tool_use", "tool_result", "thinking", "redacted_thinking",
      "input_text", "output_text", "input_image", "input_file", "image_url", "file",
      "function", "function_call", "function_call_output", "reasoning", "message", "refusal",
      "summary_text", "base64", "url", "tool", "auto", "any", "none", "required", "enabled",
      "disabled", "off", "error", "output_message", "reasoning_text", " Function ", "TEXT"};
  static constexpr std::string_view kRoles[] = {"user", "assistant", "system", "developer",
                                                "tool", "Assistant", "", "model"};
  static constexpr std::string_view kStrings[] = {
      "", " ", "\t\n", "\xe3\x80\x80", "\xc2\xa0x\xc2\xa0", "hi", "a\nb", "msg_01abc",
      "chatcmpl-xyz", "resp_msg_1", "call_1", "data:image/png;base64,AAAA", "data:;base64,",
      "https://e.example/a;base64,b", "data:text/plain,hi", "{\"a\":1}", "  {\"x\":[1,2]}\n",
      "[1,2]", "null", "\"s\"", "{", " Required ", "ANY", "tool", "auto", "none", "stop",
      "end_turn", "tool_use", "max_tokens", "length", "content_filter", "incomplete",
      "requires_action", "max_output_tokens", "context_length_exceeded", "\xff\xfe\xfd",
      "\xe4\xb8\x96\xe7\x95\x8c", "\xed\xa0\x80", "a\"b\\c\x01", "image/jpeg", "minimal",
      "high", "detailed"};

  util::Json number() {
    switch (below(10)) {
      case 0: return std::numeric_limits<int64_t>::max();
      case 1: return std::numeric_limits<int64_t>::min();
      case 2: return std::numeric_limits<uint64_t>::max();
      case 3: return static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
      case 4: return 1.5;
      case 5: return -1;
      case 6: return 1e300;
      case 7: return static_cast<int64_t>(below(9000));
      default: return static_cast<int64_t>(below(100));
    }
  }

  util::Json string() {
    switch (below(6)) {
      case 0: return std::string(kTypes[below(std::size(kTypes))]);
      case 1: return std::string(kRoles[below(std::size(kRoles))]);
      case 2: {
        std::string s;
        const size_t n = below(24);
        for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(below(256)));
        return s;
      }
      default: return std::string(kStrings[below(std::size(kStrings))]);
    }
  }

  util::Json array(int depth) {
    util::Json out = util::Json::array();
    const size_t n = below(5);
    for (size_t i = 0; i < n; ++i) out.push_back(below(3) == 0 ? value(depth) : object(depth));
    return out;
  }

  util::Json object(int depth) {
    util::Json out = util::Json::object();
    const size_t n = below(7);
    for (size_t i = 0; i < n; ++i) {
      std::string key(kKeys[below(std::size(kKeys))]);
      if (key == "type" && below(4) != 0) {
        out[key] = std::string(kTypes[below(std::size(kTypes))]);
      } else if (key == "role" && below(4) != 0) {
        out[key] = std::string(kRoles[below(std::size(kRoles))]);
      } else {
        out[key] = value(depth);
      }
    }
    return out;
  }

  // One edit somewhere inside `node`: descend into a random child or change this node.
  void edit(util::Json& node, int level) {
    const bool container = (node.is_object() || node.is_array()) && !node.empty();
    if (container && level < 12 && below(3) != 0) {
      auto it = node.begin();
      std::advance(it, static_cast<long>(below(node.size())));
      edit(*it, level + 1);
      return;
    }
    switch (below(6)) {
      case 0:
        node = value(3);
        return;
      case 1:
        if (node.is_object() && !node.empty()) {
          auto it = node.begin();
          std::advance(it, static_cast<long>(below(node.size())));
          node.erase(it);
          return;
        }
        node = string();
        return;
      case 2:
        if (node.is_object()) {
          node[std::string(kKeys[below(std::size(kKeys))])] = value(2);
          return;
        }
        node = number();
        return;
      case 3:
        if (node.is_array() && !node.empty()) {
          const size_t at = below(node.size());
          if (below(2) == 0) {
            node.erase(at);
          } else {
            util::Json copy = node[at];
            node.push_back(std::move(copy));
          }
          return;
        }
        node = util::Json::array({node});
        return;
      case 4:
        node = below(2) == 0 ? util::Json(nullptr) : util::Json(string());
        return;
      default:
        node = number();
        return;
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace testkit
