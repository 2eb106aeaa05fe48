// The gateway's one form of token usage, read from every provider shape and written back in
// each dialect, plus the maps between the dialects' stop reasons.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/util/json.h"

namespace stream {

// Token counts of one reply as the proxy records them.
struct UsageStats {
  int64_t input_tokens = 0;  // uncached input + cache reads + cache writes
  int64_t output_tokens = 0;
  int64_t cached_tokens = 0;  // equal to cache_read_tokens
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  bool operator==(const UsageStats&) const = default;
};

// Running token counts of one reply while a stream is read.
struct UsageState {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t uncached_input_tokens = 0;

  bool operator==(const UsageState&) const = default;

  // Applies an Anthropic usage object: counts it carries replace the kept ones, others stay;
  // the totals are then recomputed. A null pointer changes nothing.
  void update_from_anthropic(const util::Json* usage);

  // {cached_tokens, completion_tokens, input_tokens, output_tokens, prompt_tokens, total_tokens}
  [[nodiscard]] util::Json openai_usage_value() const;
  // {cache_creation_input_tokens (> 0 only), cache_read_input_tokens (> 0 only), input_tokens
  // (uncached), output_tokens}
  [[nodiscard]] util::Json anthropic_usage_value() const;
  // A Responses reply's usage: {input_tokens (cache included), input_tokens_details
  // {cached_tokens}, output_tokens, output_tokens_details {reasoning_tokens}, total_tokens}.
  [[nodiscard]] util::Json responses_usage_value() const;
  // The usage of the last chunk of a chat completions stream:
  // {cached_tokens, completion_tokens, prompt_tokens, total_tokens}
  [[nodiscard]] util::Json chat_stream_usage_value() const;

  [[nodiscard]] UsageStats stats() const {
    return UsageStats{input_tokens, output_tokens, cached_tokens, cache_read_tokens,
                      cache_creation_tokens};
  }
};

// A usage count: a JSON integer that fits a signed 64-bit number (negative included).
std::optional<int64_t> usage_count(const util::Json& value);

struct UsageFields;

// Reads any of the Anthropic, Chat Completions or Responses usage shapes. A value that is not
// an object gives all zeros.
UsageState normalize_usage(const util::Json& usage);
// The same from the members a usage object names (see read_usage_fields).
UsageState normalize_usage(const UsageFields& usage);

// Where an Anthropic event carries its usage: its own `usage`, else `delta.usage`; null when
// neither exists.
const util::Json* anthropic_event_usage(const util::Json& event);
// Where a Responses event carries its usage: its own `usage`, else `response.usage`; null when
// neither exists.
const util::Json* responses_event_usage(const util::Json& event);

// The usage of a whole reply body: `usage`, else `response.usage`, else `message.usage`, else
// the body itself.
UsageStats usage_stats_from_payload(const util::Json& body);
// The same from a whole reply's text; none when the text is not JSON. A reply with a top-level
// `usage` is read without building its tree (only the usage value is parsed).
std::optional<UsageStats> usage_stats_from_reply(std::string_view body);

// Chat finish reason (absent allowed) to an Anthropic stop reason.
std::string_view map_openai_finish_reason_to_anthropic(std::optional<std::string_view> reason);
// Responses stop reason to an Anthropic stop reason; absent for reasons it does not know.
std::optional<std::string_view> map_openai_responses_stop_reason_to_anthropic(
    std::string_view reason);
// Anthropic stop reason to a chat finish reason.
std::string_view map_anthropic_stop_reason_to_chat(std::string_view reason);

}  // namespace stream
