// Complete replies between Anthropic Messages and OpenAI Responses. A Messages reply becomes a
// Responses reply whose output items follow its blocks (reasoning, messages, function calls); a
// Responses reply becomes one Messages reply whose blocks follow the output items, its
// reasoning as thinking blocks ahead of the answer.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/convert/common.h"
#include "core/convert/content.h"
#include "core/convert/responses.h"
#include "core/convert/tools.h"
#include "core/util/saturating.h"

namespace convert {
namespace {

using util::Json;

// ---- Messages reply to Responses reply ----

// A reply cut by its output limit is incomplete; every other stop is a completed response.
bool stopped_by_output_limit(const Json& reply) {
  auto stop = util::get_string(reply, "stop_reason");
  return stop == "max_tokens" || stop == "model_context_window_exceeded";
}

Json responses_usage(const Json& reply) {
  const Json& usage = member_or_empty_object(reply, "usage");
  const AnthropicUsageCounts counts = anthropic_cache_usage(usage);
  const int64_t output = count_or_zero(usage, "output_tokens");
  Json out = Json::object();
  out["input_tokens"] = counts.prompt_total;
  out["input_tokens_details"] = Json{{"cached_tokens", counts.cache_read}};
  out["output_tokens"] = output;
  // Anthropic counts thinking among the output tokens without a separate count.
  out["output_tokens_details"] = Json{{"reasoning_tokens", 0}};
  out["total_tokens"] = util::sat_add(counts.prompt_total, output);
  return out;
}

// A tool use's id as the text a call id must be.
std::string call_id_of(const Json& block) {
  const Json* id = util::member(block, "id");
  if (id == nullptr || id->is_null()) return "tool";
  if (auto text = util::as_string(*id)) return std::string(*text);
  return compact_json_text(*id, "tool");
}

// The output items of a Messages reply's blocks, one per block in block order, named by kind
// prefix + `suffix` + "_" + position (as a streamed reply names them), so the same reply gives
// the same ids.
struct OutputItems {
  Json items = Json::array();
  std::string output_text;
  std::vector<std::string> reasoning;
};

OutputItems output_items_of(const Json& reply, std::string_view suffix,
                            const std::vector<std::string>& custom_tools) {
  OutputItems out;
  auto item_id = [&](std::string_view prefix) {
    return std::string(prefix).append(suffix).append("_").append(std::to_string(out.items.size()));
  };
  const Json* blocks = util::get_array(reply, "content");
  if (blocks == nullptr) return out;
  for (const Json& block : *blocks) {
    auto type = util::get_string(block, "type");
    if (!type) continue;
    if (*type == "text") {
      std::string text = extract_text(block);
      if (text.empty()) continue;
      out.output_text += text;
      Json message = Json::object();
      message["content"] = Json::array(
          {Json{{"annotations", Json::array()}, {"text", std::move(text)}, {"type", "output_text"}}});
      message["id"] = item_id("msg_");
      message["role"] = "assistant";
      message["status"] = "completed";
      message["type"] = "message";
      out.items.push_back(std::move(message));
    } else if (*type == "thinking" || *type == "redacted_thinking") {
      auto text = anthropic_reasoning_text(block);
      if (text) out.reasoning.push_back(*text);
      // Redacted thinking has no text a client could show.
      if (*type == "redacted_thinking") continue;
      Json item = Json::object();
      item["id"] = item_id("rs_");
      item["summary"] = Json::array();
      if (text && !text->empty()) {
        item["summary"].push_back(Json{{"text", std::move(*text)}, {"type", "summary_text"}});
      }
      if (auto signature = util::get_string(block, "signature"); signature && !signature->empty()) {
        item["encrypted_content"] = *signature;
      }
      item["type"] = "reasoning";
      out.items.push_back(std::move(item));
    } else if (*type == "tool_use") {
      const std::string name(util::get_string(block, "name").value_or("tool"));
      const bool custom = std::find(custom_tools.begin(), custom_tools.end(), name) != custom_tools.end();
      Json item = Json::object();
      item["call_id"] = call_id_of(block);
      if (custom) {
        item["id"] = item_id("ctc_");
        item["input"] = custom_tool_input_text(member_or(block, "input", nullptr));
        item["type"] = "custom_tool_call";
      } else {
        item["arguments"] = tool_use_arguments_text(block);
        item["id"] = item_id("fc_");
        item["status"] = "completed";
        item["type"] = "function_call";
      }
      item["name"] = name;
      out.items.push_back(std::move(item));
    }
  }
  return out;
}

// ---- Responses reply to Messages reply ----

// What the walk over the output items gathered.
struct OutputBlocks {
  Json blocks = Json::array();
  bool answered = false;  // a block other than thinking was added
  bool refused = false;
  bool tool_use = false;
};

Json tool_use_input(const Json& part) {
  if (const Json* input = util::member(part, "input")) {
    if (input->is_null()) return Json::object();
    if (auto text = util::as_string(*input)) return parse_tool_input_object(*text);
    if (input->is_object()) return *input;
    return Json{{"_raw", *input}};
  }
  if (auto arguments = util::get_string(part, "arguments")) {
    return parse_tool_input_object(*arguments);
  }
  return Json::object();
}

// The call id names the tool use (the item's own `id` only when it has none): the client's
// tool result answers it by that name, and the provider knows the call by its call id.
Json tool_use_block(const Json& part) {
  Json id = util::has_member(part, "call_id") ? *util::member(part, "call_id")
            : util::has_member(part, "id")    ? *util::member(part, "id")
                                              : Json("tool");
  Json block = Json::object();
  block["type"] = "tool_use";
  block["id"] = std::move(id);
  block["name"] = member_or(part, "name", "tool");
  block["input"] = tool_use_input(part);
  return block;
}

void add_part(const Json& part, OutputBlocks& out) {
  auto type = util::get_string(part, "type");
  if (!type) return;
  if (*type == "text" || *type == "output_text" || *type == "refusal") {
    std::string text = extract_text(part);
    if (is_blank(text)) return;
    out.blocks.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
    if (*type == "refusal") out.refused = true;
  } else if (*type == "image_url" || *type == "file") {
    if (auto block = openai_chat_content_part_to_anthropic_block(part)) {
      out.blocks.push_back(std::move(*block));
    }
  } else if (*type == "input_image" || *type == "input_file") {
    if (auto block = openai_response_content_part_to_anthropic_block(part)) {
      out.blocks.push_back(std::move(*block));
    }
  } else if (*type == "reasoning") {
    // Thinking comes before the answer it leads to; reasoning the provider placed after
    // answer blocks has no place in a Messages reply and is left out.
    if (out.answered) return;
    auto text = openai_reasoning_text(part);
    if (!text) return;
    Json block = Json{{"type", "thinking"}, {"thinking", std::move(*text)}};
    if (auto signature = util::get_string(part, "encrypted_content"); signature && !signature->empty()) {
      block["signature"] = *signature;
    }
    out.blocks.push_back(std::move(block));
    return;
  } else if (*type == "function_call" || *type == "tool_use") {
    out.blocks.push_back(tool_use_block(part));
    out.tool_use = true;
  } else {
    return;
  }
  if (!out.blocks.empty() && util::get_string(out.blocks.back(), "type") != "thinking") out.answered = true;
}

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
  if (cache.cache_read) input = util::sat_sub(input, *cache.cache_read);
  if (cache.cache_creation) input = util::sat_sub(input, *cache.cache_creation);
  Json out = Json::object();
  out["input_tokens"] = input;
  out["output_tokens"] = count_of_first(usage, "output_tokens", "completion_tokens");
  if (cache.cache_read) out["cache_read_input_tokens"] = *cache.cache_read;
  if (cache.cache_creation) out["cache_creation_input_tokens"] = *cache.cache_creation;
  return out;
}

}  // namespace

Json anthropic_response_to_openai_response(const Json& reply, std::string_view model,
                                           const Clock& clock,
                                           const std::vector<std::string>& custom_tools) {
  auto id = util::get_string(reply, "id");
  const std::string response_id = id ? replace_all(*id, "msg_", "resp_") : "resp_generated";
  std::string_view suffix = response_id;
  while (suffix.starts_with("resp_")) suffix.remove_prefix(5);
  OutputItems walked = output_items_of(reply, suffix, custom_tools);

  Json original = Json::object();
  original["id"] = id ? Json(*id) : Json("resp_generated");
  original["type"] = "message";
  original["role"] = "assistant";
  original["content"] = member_or(reply, "content", Json::array());

  const bool incomplete = stopped_by_output_limit(reply);
  const int64_t created = clock.unix_seconds();
  Json out = Json::object();
  out["id"] = response_id;
  out["object"] = "response";
  out["created_at"] = created;
  out["created"] = created;
  out["model"] = model;
  out["status"] = incomplete ? "incomplete" : "completed";
  out["incomplete_details"] =
      incomplete ? Json{{"reason", "max_output_tokens"}} : Json(nullptr);
  out["error"] = nullptr;
  out["output"] = std::move(walked.items);
  out["response"] = std::move(original);
  out["output_text"] = std::move(walked.output_text);
  out["reasoning_content"] =
      walked.reasoning.empty() ? Json(nullptr) : Json(join_texts(walked.reasoning));
  out["usage"] = responses_usage(reply);
  out["stop_reason"] = member_or(reply, "stop_reason", nullptr);
  out["stop_sequence"] = member_or(reply, "stop_sequence", nullptr);
  return out;
}

std::vector<std::string> responses_custom_tool_names(const Json& request) {
  std::vector<std::string> names;
  const Json* tools = util::get_array(request, "tools");
  if (tools == nullptr) return names;
  for (const Json& tool : *tools) {
    if (util::get_string(tool, "type") != "custom") continue;
    if (auto name = util::get_string(tool, "name")) names.emplace_back(*name);
  }
  return names;
}

std::string custom_tool_input_text(const Json& input) {
  if (input.is_null()) return {};
  if (auto text = util::as_string(input)) return std::string(*text);
  if (input.is_object()) {
    if (input.empty()) return {};
    if (auto text = util::get_string(input, "input")) return std::string(*text);
  }
  return compact_json_text(input);
}

Json openai_responses_response_to_anthropic(const Json& reply, std::string_view model) {
  OutputBlocks walked;
  if (const Json* output = util::get_array(reply, "output")) {
    for (const Json& item : *output) {
      if (const Json* parts = util::get_array(item, "content")) {
        for (const Json& part : *parts) add_part(part, walked);
      } else {
        add_part(item, walked);
      }
    }
  }
  if (!walked.answered) {
    const Json* fallback = util::member(reply, "output_text");
    if (fallback == nullptr) fallback = util::member(reply, "response");
    if (fallback != nullptr) {
      std::string text = extract_text(*fallback);
      if (!is_blank(text)) walked.blocks.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
    }
  }
  // A reply-wide reasoning text joins the thinking ahead of the answer.
  if (auto reasoning = util::get_string(reply, "reasoning_content"); reasoning && !is_blank(*reasoning)) {
    auto answer = std::find_if(walked.blocks.begin(), walked.blocks.end(), [](const Json& block) {
      return util::get_string(block, "type") != "thinking";
    });
    walked.blocks.insert(answer, Json{{"type", "thinking"}, {"thinking", std::string(*reasoning)}});
  }
  const std::string_view stop_reason = messages_stop_reason(reply, walked);

  auto id = util::get_string(reply, "id");
  Json out = Json::object();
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
