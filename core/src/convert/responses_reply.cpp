// Complete replies between Anthropic Messages and OpenAI Responses. A Messages reply becomes a
// Responses reply with one output message (text parts and function calls in block order) and
// its reasoning beside it; a Responses reply becomes one Messages reply whose blocks follow the
// output items, with the reasoning gathered into one thinking block at the end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/common.h"
#include "convert/content.h"
#include "convert/responses.h"
#include "convert/tools.h"
#include "util/saturating.h"

namespace convert {
namespace {

using util::Json;

// ---- Messages reply to Responses reply ----

std::string_view response_status(const Json& reply) {
  // An absent or non-string reason matches none of the comparisons and ends as "completed", as
  // does "end_turn". A "tool_use" stop becomes "requires_action", which messages_stop_reason turns
  // back into "tool_use" on the way in.
  auto stop = util::get_string(reply, "stop_reason");
  if (stop == "max_tokens" || stop == "stop_sequence") return "incomplete";
  if (stop == "tool_use") return "requires_action";
  return "completed";
}

Json responses_usage(const Json& reply) {
  const Json& usage = member_or_empty_object(reply, "usage");
  const AnthropicUsageCounts counts = anthropic_cache_usage(usage);
  const int64_t output = count_or_zero(usage, "output_tokens");
  Json out = Json::object();
  // The same two counts go out under both naming schemes, so a reader of either finds them. With a
  // prompt total of 120 and 30 output tokens, `input_tokens` and `prompt_tokens` are 120,
  // `output_tokens` and `completion_tokens` are 30, and the total is 150.
  out["input_tokens"] = counts.prompt_total;
  out["output_tokens"] = output;
  // A saturating sum, because the counts come from the reply and two huge values would otherwise
  // overflow a signed integer.
  out["total_tokens"] = util::sat_add(counts.prompt_total, output);
  out["prompt_tokens"] = counts.prompt_total;
  out["completion_tokens"] = output;
  // A cache read of zero is written as null, so a number here means that at least one token came
  // from the cache.
  out["cached_tokens"] = counts.cache_read >= 1 ? Json(counts.cache_read) : Json(nullptr);
  return out;
}

// ---- Responses reply to Messages reply ----

// What the walk over the output items gathered.
struct OutputBlocks {
  // Holds only what the items produced as content. Reasoning is kept apart because an empty
  // `blocks` is the signal for the `output_text` fallback, and a reply with nothing but reasoning
  // must still reach it.
  Json blocks = Json::array();
  std::vector<std::string> reasoning;
  bool refused = false;
  bool tool_use = false;
};

// Every path returns an object, whatever kind `input` has: the string "{\"a\":1}" is parsed to
// {"a":1}, null becomes {}, and the array [1,2] is wrapped as {"_raw":[1,2]}.
Json tool_use_input(const Json& part) {
  if (const Json* input = util::member(part, "input")) {
    if (input->is_null()) return Json::object();
    if (auto text = util::as_string(*input)) return parse_tool_input_object(*text);
    if (input->is_object()) return *input;
    return Json{{"_raw", *input}};
  }
  // Reached only when the part has no `input` member. An `input` that is present wins over
  // `arguments`, even when it is null.
  if (auto arguments = util::get_string(part, "arguments")) {
    return parse_tool_input_object(*arguments);
  }
  return Json::object();
}

// The item's own `id` names the tool use here (its `call_id` only when it has none).
Json tool_use_block(const Json& part) {
  Json id = util::has_member(part, "id")        ? *util::member(part, "id")
            : util::has_member(part, "call_id") ? *util::member(part, "call_id")
                                                : Json("tool");
  Json block = Json::object();
  block["type"] = "tool_use";
  block["id"] = std::move(id);
  block["name"] = member_or(part, "name", "tool");
  block["input"] = tool_use_input(part);
  return block;
}

// Takes either a whole output item or one part of an item's `content`, and sorts it by its `type`
// into blocks, reasoning or flags. A part with no string `type`, or with one not named here, adds
// nothing.
void add_part(const Json& part, OutputBlocks& out) {
  auto type = util::get_string(part, "type");
  if (!type) return;
  if (*type == "text" || *type == "output_text" || *type == "refusal") {
    std::string text = extract_text(part);
    // Returns before the refusal flag is set, so a blank refusal adds no block and leaves the stop
    // reason alone.
    if (is_blank(text)) return;
    out.blocks.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
    if (*type == "refusal") out.refused = true;
  } else if (*type == "image_url" || *type == "file") {
    // The converter may give nothing for a part it cannot use; that part is then left out and the
    // walk goes on.
    if (auto block = openai_chat_content_part_to_anthropic_block(part)) {
      out.blocks.push_back(std::move(*block));
    }
  } else if (*type == "input_image" || *type == "input_file") {
    if (auto block = openai_response_content_part_to_anthropic_block(part)) {
      out.blocks.push_back(std::move(*block));
    }
  } else if (*type == "reasoning") {
    if (auto text = openai_reasoning_text(part)) out.reasoning.push_back(std::move(*text));
  } else if (*type == "function_call" || *type == "tool_use") {
    out.blocks.push_back(tool_use_block(part));
    out.tool_use = true;
  }
}

// What the walk found outranks what the reply says about itself: a "completed" reply holding a
// function call still stops with "tool_use", and a refusal outranks the call. The context limit
// and `status` decide only when neither flag is set.
std::string_view messages_stop_reason(const Json& reply, const OutputBlocks& walked) {
  if (walked.refused) return "refusal";
  if (walked.tool_use) return "tool_use";
  if (openai_response_indicates_context_limit(reply)) return "max_tokens";
  auto status = util::get_string(reply, "status");
  if (status == "incomplete") return "max_tokens";
  if (status == "requires_action") return "tool_use";
  return "end_turn";
}

// A count from the first present of two keys; 0 when that one holds no count.
int64_t count_of_first(const Json& usage, std::string_view key, std::string_view alternative) {
  const Json* value = util::member(usage, key);
  if (value == nullptr) value = util::member(usage, alternative);
  if (value == nullptr) return 0;
  return as_count(*value).value_or(0);
}

Json messages_usage(const Json& reply) {
  const Json& usage = member_or_empty_object(reply, "usage");
  int64_t input = count_of_first(usage, "input_tokens", "prompt_tokens");
  const OpenAiCacheUsage cache = openai_cache_usage(usage);
  // The incoming input count includes the cached tokens, while the Messages form lists them beside
  // `input_tokens`. An input of 100 with 30 read from the cache and 10 written to it therefore
  // leaves 60.
  if (cache.cache_read) input = util::sat_sub(input, *cache.cache_read);
  if (cache.cache_creation) input = util::sat_sub(input, *cache.cache_creation);
  Json out = Json::object();
  out["input_tokens"] = input;
  out["output_tokens"] = count_of_first(usage, "output_tokens", "completion_tokens");
  // The cache keys are written only when the reply gave those counts, so a missing count stays
  // distinct from a reported zero.
  if (cache.cache_read) out["cache_read_input_tokens"] = *cache.cache_read;
  if (cache.cache_creation) out["cache_creation_input_tokens"] = *cache.cache_creation;
  return out;
}

}  // namespace

Json anthropic_response_to_openai_response(const Json& reply, std::string_view model,
                                           const Clock& clock) {
  Json content = Json::array();
  std::string output_text;
  std::vector<std::string> reasoning;
  const Json* blocks = util::get_array(reply, "content");
  if (blocks != nullptr) {
    for (const Json& block : *blocks) {
      auto type = util::get_string(block, "type");
      if (!type) continue;
      if (*type == "text") {
        std::string text = extract_text(block);
        // Only an empty text is skipped here; one of plain whitespace is kept, unlike in add_part.
        // Skipping before the separator is added means "a", "" and "b" give "a\nb", with no
        // doubled newline.
        if (text.empty()) continue;
        if (!output_text.empty()) output_text += '\n';
        output_text += text;
        // The text is moved away here, so `output_text` has to take its copy first.
        content.push_back(Json{{"type", "output_text"}, {"text", std::move(text)}});
      } else if (*type == "thinking" || *type == "redacted_thinking") {
        if (auto text = anthropic_reasoning_text(block)) reasoning.push_back(std::move(*text));
      } else if (*type == "tool_use") {
        // Calls go into the same array as the text parts, which keeps their order relative to the
        // text.
        content.push_back(responses_function_call(block, "tool"));
      }
    }
  }

  auto id = util::get_string(reply, "id");
  Json output_message = Json::object();
  output_message["id"] = "out_1";
  output_message["type"] = "output_message";
  output_message["role"] = "assistant";
  output_message["content"] = std::move(content);

  // A copy of the Messages reply's main members, with the id as received and the content blocks
  // unconverted, thinking blocks included. It is placed under `response` below.
  Json original = Json::object();
  original["id"] = id ? Json(*id) : Json("resp_generated");
  original["type"] = "message";
  original["role"] = "assistant";
  original["content"] = member_or(reply, "content", Json::array());

  Json out = Json::object();
  // Only the outer id changes its prefix: "msg_01" becomes "resp_01" here, while the nested copy
  // keeps "msg_01". An id without "msg_" passes through as it is.
  out["id"] = id ? Json(replace_all(*id, "msg_", "resp_")) : Json("resp_generated");
  out["object"] = "response";
  out["created"] = clock.unix_seconds();
  out["model"] = model;
  out["status"] = response_status(reply);
  out["output"] = Json::array({std::move(output_message)});
  out["response"] = std::move(original);
  out["output_text"] = std::move(output_text);
  out["reasoning_content"] = reasoning.empty() ? Json(nullptr) : Json(join_texts(reasoning));
  out["usage"] = responses_usage(reply);
  out["stop_reason"] = member_or(reply, "stop_reason", nullptr);
  out["stop_sequence"] = member_or(reply, "stop_sequence", nullptr);
  return out;
}

Json openai_responses_response_to_anthropic(const Json& reply, std::string_view model) {
  OutputBlocks walked;
  if (const Json* output = util::get_array(reply, "output")) {
    for (const Json& item : *output) {
      // An item with a `content` array is only a wrapper: its parts are walked and its own `type`
      // is not looked at. Any other item is treated as a part itself, which is how a top-level
      // function call gets in.
      if (const Json* parts = util::get_array(item, "content")) {
        for (const Json& part : *parts) add_part(part, walked);
      } else {
        add_part(item, walked);
      }
    }
  }
  // Used only when the walk gave no block, since otherwise the same text could appear twice.
  // `output_text` is preferred by presence alone: if it exists but is blank, `response` is not
  // tried.
  if (walked.blocks.empty()) {
    const Json* fallback = util::member(reply, "output_text");
    if (fallback == nullptr) fallback = util::member(reply, "response");
    if (fallback != nullptr) {
      std::string text = extract_text(*fallback);
      if (!is_blank(text)) walked.blocks.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
    }
  }
  if (auto reasoning = util::get_string(reply, "reasoning_content");
      reasoning && !is_blank(*reasoning)) {
    walked.reasoning.emplace_back(*reasoning);
  }
  const std::string_view stop_reason = messages_stop_reason(reply, walked);
  if (!walked.reasoning.empty()) {
    // Must come after the fallback above, because a thinking block added earlier would make
    // `blocks` non-empty and the plain text would be lost.
    walked.blocks.push_back(Json{{"type", "thinking"}, {"thinking", join_texts(walked.reasoning)}});
  }

  auto id = util::get_string(reply, "id");
  Json out = Json::object();
  // The reverse of the prefix change in the other direction: "resp_01" becomes "msg_01".
  out["id"] = id ? Json(replace_all(*id, "resp_", "msg_")) : Json("msg_generated");
  out["type"] = "message";
  out["role"] = "assistant";
  out["model"] = model;
  out["content"] = std::move(walked.blocks);
  out["stop_reason"] = stop_reason;
  out["stop_sequence"] = nullptr;
  out["usage"] = messages_usage(reply);
  out["metadata"] = member_or(reply, "metadata", Json::object());
  return out;
}

}  // namespace convert
