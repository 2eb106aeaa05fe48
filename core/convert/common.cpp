// Shared converter helpers.
#include "core/convert/common.h"

#include <algorithm>

#include "core/util/text.h"

namespace convert {

bool is_blank(std::string_view text) noexcept { return util::trim(text).empty(); }

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  // The size counts one separator more than is written, so the reservation is slightly large and
  // the appends below never reallocate: two 3-byte texts with "\n" reserve 8 bytes for the 7 used.
  size_t size = 0;
  for (const auto& t : texts) size += t.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out.append(separator);
    out.append(texts[i]);
  }
  return out;
}

std::string compact_json_text(const util::Json& value, std::string_view fallback) {
  std::string text = util::dump_json(value);
  // dump_json gives an empty text only when writing failed (no JSON value serialises to "").
  if (text.empty()) return std::string(fallback);
  return text;
}

std::string compact_json_text_or(const util::Json* value, std::string_view fallback) {
  if (value == nullptr) return std::string(fallback);
  return compact_json_text(*value, fallback);
}

std::optional<int64_t> as_count(const util::Json& value) { return util::as_i64(value); }

int64_t count_or_zero(const util::Json& object, std::string_view key) {
  return util::get_i64(object, key).value_or(0);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position and would move `at` by nothing, so the loop below
  // would never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    // Searching resumes behind the match in the source text, so inserted text is not searched
    // again: "aa" to "b" in "aaa" gives "ba".
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

const util::Json& empty_object() {
  static const util::Json kEmpty = util::Json::object();
  return kEmpty;
}

// The result refers into `object` or to the shared empty object, so it must not outlive `object`.
const util::Json& member_or_empty_object(const util::Json& object, std::string_view key) {
  const util::Json* m = util::member(object, key);
  return m ? *m : empty_object();
}

void copy_if_present(const util::Json& from, util::Json& to, std::string_view key,
                     std::string_view as) {
  if (const util::Json* m = util::member(from, key)) to[std::string(as)] = *m;
}

void copy_if_set(const util::Json& from, util::Json& to, std::string_view key) {
  const util::Json* m = util::member(from, key);
  if (m != nullptr && !m->is_null()) to[std::string(key)] = *m;
}

bool is_media_block(const util::Json& block) {
  auto type = util::get_string(block, "type");
  return type == "image" || type == "document";
}

bool holds_media_blocks(const util::Json& content) {
  return content.is_array() && std::any_of(content.begin(), content.end(), is_media_block);
}

void put_anthropic_settings_from_openai(const util::Json& request, util::Json& out) {
  copy_if_set(request, out, "temperature");
  copy_if_set(request, out, "stream");
  // Only a text `user_id` is carried over; other metadata members are dropped. Absent metadata
  // reads as an empty object and writes nothing.
  if (auto user_id = util::get_string(member_or_empty_object(request, "metadata"), "user_id")) {
    out["metadata"] = util::Json{{"user_id", *user_id}};
  }
  if (const util::Json* stop = util::member(request, "stop"); stop != nullptr && !stop->is_null()) {
    // A text "END" becomes ["END"]. A value of another kind, normally a list already, is copied as
    // it stands.
    out["stop_sequences"] = stop->is_string() ? util::Json::array({*stop}) : *stop;
  }
}

util::Json member_or(const util::Json& object, std::string_view key, util::Json fallback) {
  const util::Json* m = util::member(object, key);
  return m ? *m : std::move(fallback);
}

const util::Json* openai_output_limit(const util::Json& request) {
  // The order is the precedence. A null entry does not end the search: a null `max_output_tokens`
  // beside `max_tokens` 500 yields the 500.
  for (std::string_view key : {"max_output_tokens", "max_completion_tokens", "max_tokens"}) {
    const util::Json* limit = util::member(request, key);
    if (limit != nullptr && !limit->is_null()) return limit;
  }
  return nullptr;
}

std::optional<std::string_view> requested_reasoning_effort(const util::Json& request) {
  // An effort that is not a text falls through to the other members. The returned view refers to
  // text inside `request`, which must outlive it.
  if (auto effort = util::get_string(request, "reasoning_effort")) return *effort;
  // A member that asks for reasoning: present, not null, not false, not a disabled type.
  auto asks = [&](std::string_view key) {
    const util::Json* value = util::member(request, key);
    if (value == nullptr || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    // A value without a `type` compares unequal to "disabled", so a bare `reasoning` object counts
    // as asking.
    return util::get_string(*value, "type") != "disabled";
  };
  const bool reasoning = asks("reasoning");
  if (reasoning) {
    // The pointer needs no null test here, because `asks` returned true only after finding the
    // member.
    if (auto effort = util::get_string(*util::member(request, "reasoning"), "effort")) return *effort;
  }
  // The empty text differs from nothing: put_anthropic_output_limit still enables thinking for it,
  // with the 4096 budget effort_budget gives to unlisted names.
  if (reasoning || asks("thinking")) return std::string_view();
  return std::nullopt;
}

namespace {

int64_t effort_budget(std::string_view effort) {
  if (effort == "minimal" || effort == "low") return kMinThinkingBudget;
  if (effort == "high") return 16384;
  return 4096;
}

// A setting a Messages provider refuses beside thinking: a temperature other than 1, any
// `top_k`, a `top_p` below 0.95, or a tool choice that forces a tool.
bool has_setting_refused_with_thinking(const util::Json& out) {
  if (const util::Json* temperature = util::member(out, "temperature")) {
    // The kind is tested first, since reading a double from a non-number would throw. Both 1 and
    // 1.0 pass.
    if (!temperature->is_number() || temperature->get<double>() != 1.0) return true;
  }
  if (util::has_member(out, "top_k")) return true;
  if (const util::Json* top_p = util::member(out, "top_p")) {
    if (!top_p->is_number() || top_p->get<double>() < 0.95) return true;
  }
  auto choice = util::get_string(member_or_empty_object(out, "tool_choice"), "type");
  return choice == "any" || choice == "tool";
}

// True when the last assistant message calls tools and does not open with signed thinking.
bool last_tool_turn_unsigned(const util::Json& out) {
  const util::Json* messages = util::get_array(out, "messages");
  if (messages == nullptr) return false;
  // Walks backwards past later user turns, such as tool results; the first assistant message met
  // decides the answer, and older ones are not looked at.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (util::get_string(*it, "role") != "assistant") continue;
    const util::Json* content = util::get_array(*it, "content");
    if (content == nullptr || content->empty()) return false;
    auto calls = [](const util::Json& block) { return util::get_string(block, "type") == "tool_use"; };
    if (std::none_of(content->begin(), content->end(), calls)) return false;
    // Only the opening block counts: signed thinking placed after another block still leaves the
    // turn unsigned. An empty signature is treated like a missing one.
    const util::Json& first = content->front();
    auto type = util::get_string(first, "type");
    if (type == "redacted_thinking") return false;
    auto signature = util::get_string(first, "signature");
    return !(type == "thinking" && signature && !signature->empty());
  }
  return false;
}

}  // namespace

void put_anthropic_output_limit(const util::Json* limit, std::optional<std::string_view> effort,
                                util::Json& out) {
  const bool own_limit = limit != nullptr && !limit->is_null();
  // Written before any of the returns below, so the request carries a limit even when thinking is
  // left out.
  out["max_tokens"] = own_limit ? *limit : util::Json(kDefaultAnthropicMaxTokens);
  if (!effort || *effort == "none") return;
  if (has_setting_refused_with_thinking(out) || last_tool_turn_unsigned(out)) return;
  int64_t budget = effort_budget(*effort);
  if (own_limit) {
    // A limit that is not a count leaves no room that can be measured: the provider judges it.
    auto max_tokens = as_count(*limit);
    if (!max_tokens) return;
    // Half the limit stays free for the answer. Effort "high" under a limit of 3000 gets
    // min(16384, 1500) = 1500; under 2000 the half is 1000, below 1024, so thinking is dropped.
    // The smallest limit that allows thinking is therefore 2048.
    budget = std::min(budget, *max_tokens / 2);
    if (budget < kMinThinkingBudget) return;
  } else {
    // Replaces the default written above, as the budget is spent out of `max_tokens`: "high" gives
    // 16384 + 4096 = 20480.
    out["max_tokens"] = budget + kDefaultAnthropicMaxTokens;
  }
  out["thinking"] = util::Json{{"budget_tokens", budget}, {"type", "enabled"}};
}

}  // namespace convert
