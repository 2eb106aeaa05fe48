// Responses upstream, Anthropic client: text and function-call arguments are translated as they
// stream; reasoning reaches the client only from the finished output items of the completion
// event, which also supplies whatever text or function call was not streamed.
#include "stream/anthropic_frames.h"
#include "stream/transformer.h"

namespace stream {

namespace {

bool is_completion(std::string_view type) {
  return type == "response.completed" || type == "response.done";
}

// The event's own member when it is a text, else the same member of its `response` object.
std::optional<std::string_view> own_or_response_string(const util::Json& event,
                                                       std::string_view key) {
  // A member of the wrong type counts as missing, so a null on the event does not hide a text in
  // its response.
  if (auto own = util::get_string(event, key)) return own;
  if (const util::Json* response = util::member(event, "response")) {
    return util::get_string(*response, key);
  }
  return std::nullopt;
}

// The event's own details come first. If they hold no textual reason, those of the response are
// tried.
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

// Accepts the Anthropic and the Responses name for a call, as finished output may use either.
bool is_tool_type(const util::Json& object) {
  auto type = util::get_string(object, "type");
  return type && (*type == "tool_use" || *type == "function_call");
}

// True when the finished output holds a tool call, as an item or as a part of an item.
bool output_has_tool_call(const util::Json* output) {
  if (output == nullptr || !output->is_array()) return false;
  for (const util::Json& item : *output) {
    // An item with a content array is judged by its parts alone and its own type is not looked at.
    // The completion handler descends in the same way, so both see the same calls.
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

// Gives nothing for a status it does not know, such as "failed", so that no stop reason is made up
// for it.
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
    // A reason that has no Anthropic counterpart does not end the search; the next rule gets its
    // turn.
    if (auto mapped = map_openai_responses_stop_reason_to_anthropic(*reason)) return mapped;
  }
  if (auto reason = incomplete_reason(event)) {
    if (auto mapped = map_openai_responses_stop_reason_to_anthropic(*reason)) return mapped;
  }
  // Must precede the status rule: a response that ends in a function call can have the status
  // "completed", which would give "end_turn" where the client needs "tool_use" to run the tool.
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
      // "content" is tried only when "text" is absent; a "text" that is not a string makes the
      // element skipped.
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
  // A call without any arguments becomes an empty object, so the client can still parse its input.
  // An empty text, in contrast, is returned as it is.
  if (value == nullptr) return "{}";
  if (auto text = util::as_string(*value)) return std::string(*text);
  std::string dumped = util::dump_json(*value);
  return dumped.empty() ? "{}" : dumped;
}

}  // namespace

// Translates one upstream event. Streamed text and arguments go out at once and are recorded in
// the members, which the completion branch then consults to add only what is still absent before
// it closes the stream.
void CrossProtocolStreamTransformer::openai_responses_to_anthropic(const util::Json& event,
                                                                   Output& out) {
  const util::Json* response = util::member(event, "response");

  if (const util::Json* usage = responses_event_usage(event)) usage_ = normalize_usage(*usage);

  // The first event opens the message whatever its type, even if it has none, so message_start
  // precedes every block written below. The id is looked for in the response, then on the event,
  // then in the stored response id; "resp_1" becomes "msg_1".
  if (!message_started_) {
    std::optional<std::string_view> id;
    if (response != nullptr) id = util::get_string(*response, "id");
    if (!id) id = util::get_string(event, "id");
    if (!id) id = util::get_string(event, "response_id");
    message_id_ = replace_all(id ? *id : std::string_view(response_id_), "resp_", "msg_");
    write_message_start(out);
  }

  auto type = util::get_string(event, "type");
  if (!type) return;

  if (*type == "response.output_text.delta") {
    auto text = util::get_string(event, "delta");
    // The index argument is evaluated before the push, so a block start written by
    // ensure_text_block_started lands ahead of this delta. An empty delta is ignored and opens no
    // block.
    if (text && !text->empty()) out.push_back(frames::text_delta(ensure_text_block_started(out), *text));
  } else if (*type == "response.content_part.delta" ||
             *type == "response.output_item.content_part.delta") {
    const util::Json* delta = util::member(event, "delta");
    auto text = delta ? util::get_string(*delta, "text") : std::nullopt;
    if (text && !text->empty()) out.push_back(frames::text_delta(ensure_text_block_started(out), *text));
  } else if (*type == "response.output_item.added") {
    if (const util::Json* item = util::member(event, "item")) {
      auto id = util::get_string(*item, "id");
      auto name = util::get_string(*item, "name");
      // Argument deltas carry the item id but no name, so the name is remembered here. No block is
      // opened yet: a call that never streams arguments is written from the completion event.
      if (id && name) item_names_.insert_or_assign(std::string(*id), std::string(*name));
    }
  } else if (*type == "response.function_call_arguments.delta") {
    auto item_id = util::get_string(event, "item_id");
    auto fragment = util::get_string(event, "delta");
    if (!item_id || !fragment) return;
    // The key for an unknown item is the current count: with calls 0 and 1 held, a new one becomes
    // 2. The loop replaces it with the existing key when the item is already known.
    uint64_t key = openai_tools_.size();
    for (const auto& [existing_key, tool] : openai_tools_) {
      if (tool.id == *item_id) {
        key = existing_key;
        break;
      }
    }
    auto found = openai_tools_.find(key);
    if (found == openai_tools_.end()) {
      OpenAiToolState fresh;
      fresh.id = std::string(*item_id);
      auto name = item_names_.find(*item_id);
      fresh.name = name == item_names_.end() ? "tool" : name->second;
      // Claimed once per call and kept, so the fragments of calls that stream in turns each go to
      // their own block.
      fresh.block_index = claim_anthropic_block_index();
      found = openai_tools_.emplace(key, std::move(fresh)).first;
    }
    OpenAiToolState& tool = found->second;
    // The flag keeps the block start to one per call, ahead of its first fragment.
    if (!tool.started) {
      tool.started = true;
      out.push_back(frames::tool_block_start(tool.block_index, tool.id, tool.name));
    }
    // A fragment that would not fit is neither stored nor sent, which keeps the record equal to
    // what the client has.
    if (!tool_arguments_fit(tool.arguments.size(), fragment->size())) return;
    tool.arguments.append(*fragment);
    out.push_back(frames::input_json_delta(tool.block_index, *fragment));
  } else if (is_completion(*type)) {
    const util::Json* output = response ? util::get_array(*response, "output") : nullptr;
    // A reason found earlier is kept, so a second completion event cannot change it.
    if (!stop_reason_) {
      if (auto reason = completion_stop_reason(event, output)) stop_reason_ = std::string(*reason);
    }
    // Once the client's stream is closed, a further completion event (an upstream that sends
    // both "response.completed" and "response.done") must not write blocks after message_stop.
    if (finished_) return;
    // Passed on by reference and advanced for each call added, so several calls that were not
    // streamed get successive keys after the streamed ones.
    uint64_t next_tool_key = openai_tools_.size();
    if (output != nullptr) {
      for (const util::Json& item : *output) {
        // A message is taken apart and its parts handled one by one; an item without a content
        // array, such as a function call or reasoning, is handled whole.
        if (const util::Json* content = util::get_array(item, "content")) {
          for (const util::Json& part : *content) {
            reconcile_openai_responses_output_block(part, next_tool_key, out);
          }
        } else {
          reconcile_openai_responses_output_block(item, next_tool_key, out);
        }
      }
    }
    // Comes after the output is reconciled, because blocks may not follow the end of the message.
    synthesize_finish(out);
  }
}

// Writes one piece of the finished output unless the client already has it from the stream. Types
// other than text, reasoning and calls are ignored.
void CrossProtocolStreamTransformer::reconcile_openai_responses_output_block(
    const util::Json& block, uint64_t& next_tool_key, Output& out) {
  auto type = util::get_string(block, "type");
  if (!type) return;

  if (*type == "text" || *type == "output_text") {
    auto text = util::get_string(block, "text");
    if (!text) {
      if (const util::Json* content = util::get_array(block, "content"); content && !content->empty()) {
        text = util::get_string((*content)[0], "text");
      }
    }
    // Once a text block has been started, the finished text would repeat what was streamed, so it
    // is left out.
    if (text && !text->empty() && !text_started_) {
      out.push_back(frames::text_delta(ensure_text_block_started(out), *text));
    }
  } else if (*type == "reasoning") {
    std::string reasoning = reasoning_text_of(block);
    if (reasoning.empty()) return;
    // Needs no check for repeats against streamed text, since no delta branch sends reasoning.
    out.push_back(frames::thinking_delta(ensure_reasoning_block_started(out), reasoning));
  } else if (*type == "function_call" || *type == "tool_use") {
    const util::Json* id_member = util::member(block, "id");
    // `id` is preferred because streamed calls are stored under their item id; `call_id` is used
    // only when `id` is absent. An id that is not a text gives "call".
    if (id_member == nullptr) id_member = util::member(block, "call_id");
    std::string call_id = "call";
    if (id_member != nullptr) {
      if (auto text = util::as_string(*id_member)) call_id = std::string(*text);
    }
    for (const auto& [key, tool] : openai_tools_) {
      // The same call may carry its item id in one place and the bare id in the other: streamed
      // "fc_abc" matches finished "abc", as 6 equals 3 + 3. The length test keeps "fc_xabc" from
      // matching "abc" merely by its ending.
      if (tool.id == call_id ||
          (tool.id.size() == call_id.size() + 3 && tool.id.starts_with("fc_") &&
           tool.id.ends_with(call_id))) {
        return;
      }
    }
    OpenAiToolState fresh;
    fresh.id = std::move(call_id);
    fresh.name = std::string(util::get_string(block, "name").value_or("tool"));
    fresh.arguments = arguments_text_of(block);
    fresh.block_index = claim_anthropic_block_index();
    fresh.started = true;
    const uint64_t key = next_tool_key++;
    // `fresh` has been moved from, so the frames below read from the stored entry.
    auto& tool = openai_tools_.insert_or_assign(key, std::move(fresh)).first->second;
    out.push_back(frames::tool_block_start(tool.block_index, tool.id, tool.name));
    // The arguments go out as one delta. An empty text sends only the block start, while a call
    // without arguments sends "{}".
    if (!tool.arguments.empty()) {
      out.push_back(frames::input_json_delta(tool.block_index, tool.arguments));
    }
  }
}

}  // namespace stream
