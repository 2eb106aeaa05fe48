// Token usage normalisation and stop-reason maps.
#include "core/stream/usage.h"

#include <initializer_list>

#include "core/stream/quick_events.h"
#include "core/util/saturating.h"

namespace stream {

namespace {

// A member that is present but not a 64-bit integer still counts as named, with value 0. So
// {"input_tokens": "12", "prompt_tokens": 5} reads as an input of 0, because first_named stops at
// the first named count and never reaches prompt_tokens.
UsageCount count_member(const util::Json& object, std::string_view key) {
  const util::Json* value = util::member(object, key);
  if (value == nullptr) return {};
  return UsageCount{true, usage_count(*value).value_or(0)};
}

// A details member's cached_tokens, when the member is an object that names it.
UsageCount details_cached(const util::Json& usage, std::string_view details) {
  const util::Json* nested = util::member(usage, details);
  return nested == nullptr ? UsageCount{} : count_member(*nested, "cached_tokens");
}

// The first of `counts` that the object names; an unnamed count (0) when it names none.
UsageCount first_named(std::initializer_list<UsageCount> counts) {
  // The order of the list is the priority: a named 0 wins over a later non-zero count.
  for (const UsageCount& count : counts) {
    if (count.named) return count;
  }
  return {};
}

}  // namespace

std::optional<int64_t> usage_count(const util::Json& value) { return util::as_i64(value); }

UsageState normalize_usage(const util::Json& usage) {
  if (!usage.is_object()) return UsageState{};
  UsageFields f;
  // kUsageCountMembers pairs each member name with a pointer to the UsageFields member it fills,
  // so a count listed there is read here without further code.
  for (const auto& [name, count] : kUsageCountMembers) f.*count = count_member(usage, name);
  // Presence is kept apart from the cached count: a details object without cached_tokens still
  // marks the usage as an OpenAI shape, which decides below whether the input already includes the
  // cache.
  f.prompt_tokens_details = util::has_member(usage, "prompt_tokens_details");
  f.input_tokens_details = util::has_member(usage, "input_tokens_details");
  f.prompt_details_cached = details_cached(usage, "prompt_tokens_details");
  f.input_details_cached = details_cached(usage, "input_tokens_details");
  return normalize_usage(f);
}

UsageState normalize_usage(const UsageFields& f) {
  int64_t input = first_named({f.input_tokens, f.prompt_tokens}).value;
  const int64_t output = first_named({f.output_tokens, f.completion_tokens}).value;

  // A count at the top wins over one in either details object.
  const int64_t cache_read = first_named({f.cache_read_input_tokens, f.cache_read_tokens, f.cached_tokens,
                                          f.prompt_details_cached, f.input_details_cached})
                                 .value;

  const int64_t cache_creation = first_named({f.cache_creation_input_tokens, f.cache_creation_tokens}).value;

  // Anthropic counts input without the cache; the OpenAI shapes (and anything carrying their
  // names) count it included.
  const bool anthropic_cache = f.cache_read_input_tokens.named || f.cache_creation_input_tokens.named;
  const bool openai_names = f.prompt_tokens.named || f.completion_tokens.named || f.cached_tokens.named ||
                            f.cache_read_tokens.named || f.cache_creation_tokens.named || f.prompt_tokens_details ||
                            f.input_tokens_details;
  // Makes `input` the total with the cache included in either shape. Anthropic input_tokens 10,
  // cache_read_input_tokens 100 and cache_creation_input_tokens 20 give 130. With prompt_tokens
  // 130 and cache_read_input_tokens 100 an OpenAI name is present, so the input stays 130; adding
  // would count the cache twice.
  if (anthropic_cache && !openai_names) {
    input = util::sat_add(util::sat_add(input, cache_read), cache_creation);
  }

  UsageState state;
  state.input_tokens = input;
  state.output_tokens = output;
  state.cache_read_tokens = cache_read;
  state.cached_tokens = cache_read;
  state.cache_creation_tokens = cache_creation;
  // Takes the cache back out of the total: 130 - 100 - 20 leaves 10 in the first case above, and
  // 130 - 100 leaves 30 in the second.
  state.uncached_input_tokens = util::sat_sub(util::sat_sub(input, cache_read), cache_creation);
  return state;
}

// Merges partial counts across the events of one stream. After {input_tokens 10,
// cache_read_input_tokens 100} the total input is 110; a later {output_tokens 50} sets only the
// output and leaves that 110 as it was.
void UsageState::update_from_anthropic(const util::Json* usage) {
  if (usage == nullptr) return;
  auto take = [&](std::string_view key, int64_t& field) {
    if (const util::Json* value = util::member(*usage, key)) {
      // A value that is not a 64-bit integer keeps the earlier count, where count_member would
      // turn it into 0.
      if (auto count = usage_count(*value)) field = *count;
    }
  };
  // Anthropic's input_tokens excludes the cache, so it goes to the uncached field; the field named
  // input_tokens holds the total.
  take("input_tokens", uncached_input_tokens);
  take("output_tokens", output_tokens);
  take("cache_read_input_tokens", cache_read_tokens);
  take("cache_creation_input_tokens", cache_creation_tokens);
  // Rebuilt from the three kept parts instead of added to, so an event that repeats its counts
  // does not inflate the total.
  input_tokens =
      util::sat_add(util::sat_add(uncached_input_tokens, cache_read_tokens), cache_creation_tokens);
  cached_tokens = cache_read_tokens;
}

util::Json UsageState::openai_usage_value() const {
  util::Json out = util::Json::object();
  out["cached_tokens"] = cached_tokens;
  out["completion_tokens"] = output_tokens;
  out["input_tokens"] = input_tokens;
  out["output_tokens"] = output_tokens;
  out["prompt_tokens"] = input_tokens;
  // The cached tokens are already part of input_tokens, so they are not added again.
  out["total_tokens"] = util::sat_add(input_tokens, output_tokens);
  return out;
}

util::Json UsageState::anthropic_usage_value() const {
  util::Json out = util::Json::object();
  if (cache_creation_tokens > 0) out["cache_creation_input_tokens"] = cache_creation_tokens;
  if (cache_read_tokens > 0) out["cache_read_input_tokens"] = cache_read_tokens;
  // Writes the uncached count because an Anthropic reader adds the cache members itself. Uncached
  // 10 with 100 cache reads goes out as 10 and 100, which normalize_usage reads back as a total of
  // 110.
  out["input_tokens"] = uncached_input_tokens;
  out["output_tokens"] = output_tokens;
  return out;
}

util::Json UsageState::responses_usage_value() const {
  util::Json input_details = util::Json::object();
  input_details["cached_tokens"] = cached_tokens;
  // Anthropic counts thinking among the output tokens without a separate count.
  util::Json output_details = util::Json::object();
  output_details["reasoning_tokens"] = 0;
  util::Json out = util::Json::object();
  out["input_tokens"] = input_tokens;
  out["input_tokens_details"] = std::move(input_details);
  out["output_tokens"] = output_tokens;
  out["output_tokens_details"] = std::move(output_details);
  out["total_tokens"] = util::sat_add(input_tokens, output_tokens);
  return out;
}

util::Json UsageState::chat_stream_usage_value() const {
  util::Json out = util::Json::object();
  out["cached_tokens"] = cached_tokens;
  out["completion_tokens"] = output_tokens;
  out["prompt_tokens"] = input_tokens;
  out["total_tokens"] = util::sat_add(input_tokens, output_tokens);
  return out;
}

namespace {

// The event's own `usage` wins as soon as it is present, whatever it holds; the nested object is
// looked at only without it. The pointer refers into `event`, so it must not outlive it.
const util::Json* own_or_nested_usage(const util::Json& event, std::string_view nested) {
  if (const util::Json* usage = util::member(event, "usage")) return usage;
  if (const util::Json* inner = util::member(event, nested)) return util::member(*inner, "usage");
  return nullptr;
}

}  // namespace

const util::Json* anthropic_event_usage(const util::Json& event) {
  return own_or_nested_usage(event, "delta");
}

const util::Json* responses_event_usage(const util::Json& event) {
  return own_or_nested_usage(event, "response");
}

UsageStats usage_stats_from_payload(const util::Json& body) {
  const util::Json* usage = util::member(body, "usage");
  if (usage == nullptr) {
    if (const util::Json* response = util::member(body, "response")) {
      usage = util::member(*response, "usage");
    }
  }
  if (usage == nullptr) {
    if (const util::Json* message = util::member(body, "message")) {
      usage = util::member(*message, "usage");
    }
  }
  // Lets a bare usage object be passed as the body. A body that names no counts at all ends here
  // too and gives zeros.
  if (usage == nullptr) usage = &body;
  return normalize_usage(*usage).stats();
}

// Tries the cheapest reading first: the counts straight from the usage text, then a parse of that
// text alone, and last a parse of the whole body.
std::optional<UsageStats> usage_stats_from_reply(std::string_view body) {
  if (const auto usage_text = reply_usage_text(body)) {
    if (const auto fields = read_usage_fields(*usage_text)) return normalize_usage(*fields).stats();
    // The scan accepted the whole body as JSON, so its usage text parses.
    if (auto usage = util::parse_json(*usage_text)) return normalize_usage(*usage).stats();
  }
  // Reached when no usage text was found at the top level, so usage nested under `response` or
  // `message` is still picked up by usage_stats_from_payload.
  auto value = util::parse_json(body);
  if (!value) return std::nullopt;
  return usage_stats_from_payload(*value);
}

namespace {

// Shared by the Chat and Responses maps, so a spelling added here changes both.
bool is_max_tokens_reason(std::string_view reason) {
  return reason == "length" || reason == "max_tokens" || reason == "max_output_tokens" ||
         reason == "context_length_exceeded" || reason == "context_window_exceeded" ||
         reason == "model_context_window_exceeded";
}

}  // namespace

// An absent or unknown reason becomes end_turn, so the caller gets a value in every case. The
// results are string literals and do not depend on the lifetime of `reason`.
std::string_view map_openai_finish_reason_to_anthropic(std::optional<std::string_view> reason) {
  if (!reason) return "end_turn";
  if (*reason == "tool_calls") return "tool_use";
  if (is_max_tokens_reason(*reason)) return "max_tokens";
  if (*reason == "content_filter") return "refusal";
  return "end_turn";
}

// Unlike the Chat map, an unknown reason gives none instead of end_turn, which leaves the fallback
// to the caller; content_filter, for example, maps to refusal there and to none here.
std::optional<std::string_view> map_openai_responses_stop_reason_to_anthropic(
    std::string_view reason) {
  if (reason == "stop" || reason == "end_turn") return "end_turn";
  if (reason == "tool_use" || reason == "tool_calls") return "tool_use";
  if (reason == "stop_sequence") return "stop_sequence";
  if (is_max_tokens_reason(reason)) return "max_tokens";
  return std::nullopt;
}

// Several reasons fold into stop, so the mapping does not reverse: stop_sequence becomes stop,
// which the Chat map turns into end_turn.
std::string_view map_anthropic_stop_reason_to_chat(std::string_view reason) {
  if (reason == "max_tokens") return "length";
  if (reason == "tool_use") return "tool_calls";
  return "stop";
}

}  // namespace stream
