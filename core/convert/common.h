// Small helpers every converter shares: blank tests, joining, compact JSON text, counts and
// member copies. Like the converters they never throw and never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"

namespace convert {

// True when nothing but Unicode white space is left after trimming (the empty text included).
bool is_blank(std::string_view text) noexcept;

// The texts concatenated with `separator` between neighbours.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator = "\n");

// Compact JSON text of `value` (no white space, object keys ascending; invalid UTF-8 inside
// strings becomes U+FFFD). `fallback` when the text cannot be made.
std::string compact_json_text(const util::Json& value, std::string_view fallback = "");
// Compact text of `*value`, or `fallback` when `value` is null (absent) or cannot be written.
std::string compact_json_text_or(const util::Json* value, std::string_view fallback);

// A count: an integer JSON number within the signed 64-bit range (negative ones included).
// Fractions, exponents and integers above the signed maximum are not counts.
std::optional<int64_t> as_count(const util::Json& value);
// The count held by `object[key]`, or 0 when it is absent or not a count.
int64_t count_or_zero(const util::Json& object, std::string_view key);

// `text` with every occurrence of `from` replaced by `to` (left to right, non-overlapping).
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// A shared empty object, for members that default to one.
const util::Json& empty_object();

// `object[key]` when present (whatever its kind), else a shared empty object.
const util::Json& member_or_empty_object(const util::Json& object, std::string_view key);

// Copies `from[key]` into `to[as]` when the key is present, whatever its value (null included).
void copy_if_present(const util::Json& from, util::Json& to, std::string_view key,
                     std::string_view as);
inline void copy_if_present(const util::Json& from, util::Json& to, std::string_view key) {
  copy_if_present(from, to, key, key);
}

// Copies `from[key]` into `to[key]` when the key holds a value other than null: an OpenAI client
// writes null for a parameter it leaves unset, where a Messages provider refuses null.
void copy_if_set(const util::Json& from, util::Json& to, std::string_view key);

// `object[key]` copied, or `fallback` when the key is absent.
util::Json member_or(const util::Json& object, std::string_view key, util::Json fallback);

// True for an image or a document block, and for a list holding one.
bool is_media_block(const util::Json& block);
bool holds_media_blocks(const util::Json& content);

// The settings of an OpenAI request that a Messages provider takes, written into `out` in the
// forms it accepts: `temperature` and `stream` unless null; `stop` as `stop_sequences`
// (one text becomes a list of it; null is left out); `metadata` as the one member a Messages
// provider knows, a text `user_id`.
void put_anthropic_settings_from_openai(const util::Json& request, util::Json& out);

// ---- the output limit of a request for a Messages provider ----
// A Messages provider refuses a request without `max_tokens`, and thinking whose budget is
// below 1024 or not below `max_tokens`; OpenAI clients often send neither a limit nor a budget.

// `max_tokens` of a converted request whose client set no limit: every current Messages model
// accepts it, the smallest of them included. With thinking it is the room left for the answer,
// on top of the budget.
inline constexpr int64_t kDefaultAnthropicMaxTokens = 4096;
// The smallest thinking budget a Messages provider accepts.
inline constexpr int64_t kMinThinkingBudget = 1024;

// The client's own output limit in an OpenAI request: the first of `max_output_tokens`,
// `max_completion_tokens` and `max_tokens` that holds something other than null; nullptr
// when there is none.
const util::Json* openai_output_limit(const util::Json& request);

// The reasoning effort an OpenAI request asks for: `reasoning_effort`, else the `effort` of a
// `reasoning` object; the empty text when reasoning is asked for without an effort (a
// `reasoning` or `thinking` member that is not null, false or a disabled-type object); nothing
// when none is asked for.
std::optional<std::string_view> requested_reasoning_effort(const util::Json& request);

// Writes `max_tokens` and `thinking` of a request for a Messages provider; called last, as it
// reads the settings, tool choice and messages already in `out`. `limit` is the client's own
// limit (nullptr or null when it set none), copied unchanged. With an `effort` (see
// requested_reasoning_effort), thinking is enabled with the budget of the effort: "minimal"
// and "low" 1024, "high" 16384, anything else 4096. Under no client limit `max_tokens` is that
// budget plus the default, so the answer keeps its room; under the client's limit the budget is
// at most half of it. No thinking for the effort "none", under a limit that leaves less than
// the smallest budget, beside settings a Messages provider refuses together with thinking (a
// temperature other than 1, `top_k`, `top_p` below 0.95, a tool choice that forces tool use),
// nor when the last assistant turn made tool calls without starting with signed thinking (with
// thinking on, a provider requires that turn to carry it, and an OpenAI history cannot).
void put_anthropic_output_limit(const util::Json* limit, std::optional<std::string_view> effort,
                                util::Json& out);

}  // namespace convert
