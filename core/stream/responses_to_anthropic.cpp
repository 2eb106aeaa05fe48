// Responses upstream, Anthropic client: reasoning summaries, text and function-call arguments
// are translated as they stream; the completion event supplies whatever was not streamed. A
// thinking block is written only ahead of the answer: it closes (with the reasoning item's
// encrypted content as its signature) when its item is done or the answer begins, and
// reasoning that shows up once text or a tool call was written is left out.
#include <algorithm>

#include "core/stream/anthropic_frames.h"
#include "core/stream/transformer.h"

namespace stream {

namespace {

bool is_completion(std::string_view type) {
  return type == "response.completed" || type == "response.done" ||
         type == "response.incomplete";
}

// The event's own member when it is a text, else the same member of its `response` object.
std::optional<std::string_view> own_or_response_string(const util::Json& event,
                                                       std::string_view key) {
  if (auto own = util::get_string(event, key)) return own;
  if (const util::Json* response = util::member(event, "response")) {
    return util::get_string(*response, key);
  }
  return std::nullopt;
}

std::optional<std::string_view> incomplete_reason(const util::Json& event) {
  if (const util::Json* details = util::member(event, "incomplete_details")) {
    if (auto reason = util::get_string(*details, "reason")) return reason;
  }
  if (const util::Json* response = util::member(event, "response")) {
    if (const util::Json* details = util::member(*response, "incomplete_details")) {
      return util::get_string(*details, "reason");
    }
  }
  return std::nullopt;
}

bool is_tool_type(const util::Json& object) {
  auto type = util::get_string(object, "type");
  return type && (*type == "tool_use" || *type == "function_call");
}

// True when the finished output holds a tool call, as an item or as a part of an item.
bool output_has_tool_call(const util::Json* output) {
  if (output == nullptr || !output->is_array()) return false;
  for (const util::Json& item : *output) {
    if (const util::Json* content = util::get_array(item, "content")) {
      for (const util::Json& part : *content) {
        if (is_tool_type(part)) return true;
      }
    } else if (is_tool_type(item)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string_view> stop_reason_from_status(std::string_view status) {
  if (status == "completed") return "end_turn";
  if (status == "incomplete" || status == "context_length_exceeded" ||
      status == "context_window_exceeded" || status == "model_context_window_exceeded") {
    return "max_tokens";
  }
  if (status == "requires_action") return "tool_use";
  return std::nullopt;
}

// The Anthropic stop reason a completion event implies, first rule that gives one.
std::optional<std::string_view> completion_stop_reason(const util::Json& event,
                                                       const util::Json* output) {
  if (auto reason = own_or_response_string(event, "stop_reason")) {
    if (auto mapped = map_openai_responses_stop_reason_to_anthropic(*reason)) return mapped;
  }
  if (auto reason = incomplete_reason(event)) {
    if (auto mapped = map_openai_responses_stop_reason_to_anthropic(*reason)) return mapped;
  }
  if (output_has_tool_call(output)) return "tool_use";
  if (auto status = own_or_response_string(event, "status")) {
    return stop_reason_from_status(*status);
  }
  return std::nullopt;
}

// The summary texts of a reasoning item joined by "\n", else its non-blank
// `reasoning_content`; empty when it has neither.
std::string reasoning_text_of(const util::Json& block) {
  std::string joined;
  bool found = false;
  if (const util::Json* summary = util::get_array(block, "summary")) {
    for (const util::Json& element : *summary) {
      const util::Json* value = util::member(element, "text");
      if (value == nullptr) value = util::member(element, "content");
      if (value == nullptr) continue;
      auto text = util::as_string(*value);
      if (!text || is_blank(*text)) continue;
      if (found) joined.push_back('\n');
      joined.append(*text);
      found = true;
    }
  }
  if (found) return joined;
  auto content = util::get_string(block, "reasoning_content");
  if (content && !is_blank(*content)) return std::string(*content);
  return {};
}

// A finished call's arguments as text: a text unchanged, anything else as compact JSON.
std::string arguments_text_of(const util::Json& block) {
  const util::Json* value = util::member(block, "arguments");
  if (value == nullptr) value = util::member(block, "input");
  if (value == nullptr) return "{}";
  if (auto text = util::as_string(*value)) return std::string(*text);
  std::string dumped = util::dump_json(*value);
  return dumped.empty() ? "{}" : dumped;
}

}  // namespace

void CrossProtocolStreamTransformer::openai_responses_to_anthropic(const util::Json& event,
                                                                   SseFrames& out) {
  const util::Json* response = util::member(event, "response");

  if (const util::Json* usage = responses_event_usage(event)) usage_ = normalize_usage(*usage);

  if (!message_started_) {
    std::optional<std::string_view> id;
    if (response != nullptr) id = util::get_string(*response, "id");
    if (!id) id = util::get_string(event, "id");
    if (!id) id = util::get_string(event, "response_id");
    start_message_from_responses(id, out);
  }

  auto type = util::get_string(event, "type");
  if (!type) return;

  if (*type == "response.output_text.delta") {
    write_responses_text(util::get_string(event, "delta"), out);
  } else if (*type == "response.content_part.delta" ||
             *type == "response.output_item.content_part.delta") {
    const util::Json* delta = util::member(event, "delta");
    write_responses_text(delta ? util::get_string(*delta, "text") : std::nullopt, out);
  } else if (*type == "response.reasoning_summary_text.delta") {
    if (auto text = util::get_string(event, "delta")) {
      write_responses_summary(util::get_string(event, "item_id").value_or(""),
                              util::get_u64(event, "summary_index").value_or(0), *text, out);
    }
  } else if (*type == "response.output_item.done") {
    const util::Json* item = util::member(event, "item");
    if (item != nullptr && util::get_string(*item, "type") == "reasoning") {
      finish_reasoning_item(*item, unnamed_reasoning_done_, out);
    }
  } else if (*type == "response.output_item.added") {
    if (const util::Json* item = util::member(event, "item")) {
      auto id = util::get_string(*item, "id");
      auto name = util::get_string(*item, "name");
      auto call_id = util::get_string(*item, "call_id");
      if (id && name) item_names_.insert_or_assign(std::string(*id), std::string(*name));
      if (id && call_id) item_call_ids_.insert_or_assign(std::string(*id), std::string(*call_id));
    }
  } else if (*type == "response.function_call_arguments.delta") {
    auto item_id = util::get_string(event, "item_id");
    auto fragment = util::get_string(event, "delta");
    if (item_id && fragment) write_responses_arguments(*item_id, *fragment, out);
  } else if (is_completion(*type)) {
    const util::Json* output = response ? util::get_array(*response, "output") : nullptr;
    if (!stop_reason_) {
      if (auto reason = completion_stop_reason(event, output)) stop_reason_ = std::string(*reason);
    }
    // Once the client's stream is closed, a further completion event (an upstream that sends
    // both "response.completed" and "response.done") must not write blocks after message_stop.
    if (finished_) return;
    ReconcileCounts counts{.next_tool_key = openai_tools_.size()};
    if (output != nullptr) {
      for (const util::Json& item : *output) {
        if (const util::Json* content = util::get_array(item, "content")) {
          for (const util::Json& part : *content) {
            reconcile_openai_responses_output_block(part, counts, out);
          }
        } else {
          reconcile_openai_responses_output_block(item, counts, out);
        }
      }
    }
    synthesize_finish(out);
  }
}

void CrossProtocolStreamTransformer::start_message_from_responses(std::optional<std::string_view> id, SseFrames& out) {
  message_id_ = replace_all(id ? *id : std::string_view(response_id_), "resp_", "msg_");
  write_message_start(out);
}

void CrossProtocolStreamTransformer::write_responses_text(std::optional<std::string_view> text, SseFrames& out) {
  if (!text || text->empty()) return;
  close_open_thinking_block(out);
  frames::text_delta(out, ensure_text_block_started(out), *text);
}

void CrossProtocolStreamTransformer::write_responses_summary(std::string_view item_id, uint64_t summary_index,
                                                             std::string_view text, SseFrames& out) {
  if (text.empty() || answer_started()) return;
  const bool continues = reasoning_started_ && !reasoning_stopped_ && reasoning_item_id_ == item_id;
  const uint64_t block_index = open_thinking_block(item_id, out);
  // The parts of one summary are joined by a line break, as the finished item's are.
  if (continues && summary_index > reasoning_summary_index_) {
    frames::thinking_delta(out, block_index, "\n");
  }
  reasoning_summary_index_ = summary_index;
  frames::thinking_delta(out, block_index, text);
}

void CrossProtocolStreamTransformer::write_responses_arguments(std::string_view item_id, std::string_view fragment,
                                                               SseFrames& out) {
  uint64_t key = openai_tools_.size();
  for (const auto& [existing_key, tool] : openai_tools_) {
    if (tool.item_id == item_id) {
      key = existing_key;
      break;
    }
  }
  auto found = openai_tools_.find(key);
  if (found == openai_tools_.end()) {
    close_open_thinking_block(out);
    OpenAiToolState fresh;
    fresh.item_id = std::string(item_id);
    // The client answers a tool use by its id, which the provider knows as the call id.
    auto call_id = item_call_ids_.find(item_id);
    fresh.id = call_id == item_call_ids_.end() ? fresh.item_id : call_id->second;
    auto name = item_names_.find(item_id);
    fresh.name = name == item_names_.end() ? "tool" : name->second;
    fresh.block_index = claim_anthropic_block_index();
    found = openai_tools_.emplace(key, std::move(fresh)).first;
  }
  OpenAiToolState& tool = found->second;
  if (!tool.started) {
    tool.started = true;
    frames::tool_block_start(out, tool.block_index, tool.id, tool.name);
  }
  if (!tool_arguments_fit(tool.arguments.size(), fragment.size())) return;
  tool.arguments.append(fragment);
  frames::input_json_delta(out, tool.block_index, fragment);
}

void CrossProtocolStreamTransformer::reconcile_openai_responses_output_block(
    const util::Json& block, ReconcileCounts& counts, SseFrames& out) {
  auto type = util::get_string(block, "type");
  if (!type) return;

  if (*type == "text" || *type == "output_text") {
    auto text = util::get_string(block, "text");
    if (!text) {
      if (const util::Json* content = util::get_array(block, "content"); content && !content->empty()) {
        text = util::get_string((*content)[0], "text");
      }
    }
    if (text && !text->empty() && !text_started_) {
      close_open_thinking_block(out);
      frames::text_delta(out, ensure_text_block_started(out), *text);
    }
  } else if (*type == "reasoning") {
    finish_reasoning_item(block, counts.unnamed_reasoning, out);
  } else if (*type == "function_call" || *type == "tool_use") {
    auto text_of = [&](std::string_view key) -> std::optional<std::string_view> {
      const util::Json* member = util::member(block, key);
      return member ? util::as_string(*member) : std::nullopt;
    };
    const std::string item_id(text_of("id").value_or(""));
    // The client answers a tool use by its id, which the provider knows as the call id.
    auto call_id_text = text_of("call_id");
    if (!call_id_text) call_id_text = text_of("id");
    std::string call_id(call_id_text.value_or("call"));
    for (const auto& [key, tool] : openai_tools_) {
      if ((!item_id.empty() && tool.item_id == item_id) || tool.id == call_id) return;
    }
    close_open_thinking_block(out);
    OpenAiToolState fresh;
    fresh.item_id = item_id;
    fresh.id = std::move(call_id);
    fresh.name = std::string(util::get_string(block, "name").value_or("tool"));
    fresh.arguments = arguments_text_of(block);
    fresh.block_index = claim_anthropic_block_index();
    fresh.started = true;
    const uint64_t key = counts.next_tool_key++;
    auto& tool = openai_tools_.insert_or_assign(key, std::move(fresh)).first->second;
    frames::tool_block_start(out, tool.block_index, tool.id, tool.name);
    if (!tool.arguments.empty()) {
      frames::input_json_delta(out, tool.block_index, tool.arguments);
    }
  }
}

void CrossProtocolStreamTransformer::close_open_thinking_block(SseFrames& out) {
  if (!reasoning_started_ || reasoning_stopped_) return;
  reasoning_stopped_ = true;
  frames::block_stop(out, *reasoning_block_index_);
}

uint64_t CrossProtocolStreamTransformer::open_thinking_block(std::string_view item_id,
                                                             SseFrames& out) {
  if (reasoning_started_ && !reasoning_stopped_) {
    if (reasoning_item_id_ == item_id) return *reasoning_block_index_;
    close_open_thinking_block(out);
  }
  reasoning_started_ = false;
  reasoning_stopped_ = false;
  reasoning_item_id_ = std::string(item_id);
  reasoning_summary_index_ = 0;
  shown_reasoning_items_.emplace_back(item_id);
  return ensure_reasoning_block_started(out);
}

// A finished reasoning item: the open thinking block showing it gets its signature and closes;
// one not shown yet is written whole, but only while the answer has not begun. Items without
// an id are told apart by their order: `unnamed_seen` counts those finished before this one
// in the same run of items (the done events, or the completion's output), and the first that
// many thinking blocks opened for unnamed items show them.
void CrossProtocolStreamTransformer::finish_reasoning_item(const util::Json& item, uint64_t& unnamed_seen,
                                                           SseFrames& out) {
  const std::string_view item_id = util::get_string(item, "id").value_or("");
  const std::string_view signature = util::get_string(item, "encrypted_content").value_or("");
  const uint64_t unnamed_ordinal = item_id.empty() ? unnamed_seen++ : 0;
  const bool open = reasoning_started_ && !reasoning_stopped_;
  if (!(open && reasoning_item_id_ == item_id)) {
    const auto shown_with_id = std::count(shown_reasoning_items_.begin(), shown_reasoning_items_.end(), item_id);
    const bool shown = item_id.empty() ? static_cast<uint64_t>(shown_with_id) > unnamed_ordinal : shown_with_id > 0;
    if (shown || answer_started()) return;
    std::string text = reasoning_text_of(item);
    if (text.empty()) return;
    frames::thinking_delta(out, open_thinking_block(item_id, out), text);
  }
  if (!signature.empty()) frames::signature_delta(out, *reasoning_block_index_, signature);
  close_open_thinking_block(out);
}

}  // namespace stream
