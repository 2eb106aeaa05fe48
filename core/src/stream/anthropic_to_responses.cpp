// Anthropic upstream, Responses client: text and tool arguments pass on at once as deltas,
// thinking is only collected; the closing `response.completed` carries the whole reply.
#include "stream/response_items.h"
#include "stream/transformer.h"

namespace stream {

namespace {

// `text` with every leading repetition of `prefix` removed.
std::string_view strip_leading(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// Unlisted reasons, such as "end_turn", count as completed, and so does a reply that gave no
// reason. A stop sequence is reported as incomplete, like running out of tokens.
std::string_view status_for_stop_reason(const std::optional<std::string>& stop_reason) {
  if (!stop_reason) return "completed";
  if (*stop_reason == "max_tokens" || *stop_reason == "stop_sequence") return "incomplete";
  if (*stop_reason == "tool_use") return "requires_action";
  return "completed";
}

// Lets the closing event tell "no text" (null) from a text that was produced.
util::Json text_or_null(const std::string& text) {
  return text.empty() ? util::Json(nullptr) : util::Json(text);
}

}  // namespace

// Translates one upstream event into zero or more client frames and stores what
// finish_openai_responses needs later: ids, text, thinking, tool calls, usage and stop reason.
// Events of other types, such as "content_block_stop", write nothing.
void CrossProtocolStreamTransformer::anthropic_to_openai_responses(const util::Json& event,
                                                                   Output& out) {
  auto type = util::get_string(event, "type");
  if (!type) return;

  if (*type == "message_start") {
    // A repeated start is ignored, so the client sees one "response.created" and the ids stay the
    // same for the whole stream.
    if (message_started_) return;
    message_started_ = true;
    if (const util::Json* message = util::member(event, "message")) {
      if (auto id = util::get_string(*message, "id")) {
        // Both ids derive from the upstream one: "msg_abc" gives the response id "resp_abc" and
        // the message item id "out_abc". Without an upstream id, both members keep the values they
        // already had.
        response_id_ = replace_all(*id, "msg_", "resp_");
        output_message_id_ = "out_" + std::string(strip_leading(response_id_, "resp_"));
      }
    }
    util::Json response = util::Json::object();
    response["created"] = created_;
    response["id"] = response_id_;
    response["model"] = model_;
    response["object"] = "response";
    response["status"] = "in_progress";
    util::Json created = util::Json::object();
    created["response"] = std::move(response);
    created["type"] = "response.created";
    out.push_back(openai_responses_event(std::move(created)));
  } else if (*type == "content_block_start") {
    const util::Json* block = util::member(event, "content_block");
    auto block_type = block ? util::get_string(*block, "type") : std::nullopt;
    if (!block_type) return;
    const uint64_t index = event_block_index(event);
    util::Json item = util::Json::object();
    if (*block_type == "text") {
      item["id"] = output_message_id_;
      item["index"] = index;
      item["text"] = "";
      item["type"] = "output_text";
    } else if (*block_type == "tool_use") {
      AnthropicToolState tool;
      tool.id = std::string(util::get_string(*block, "id").value_or("call"));
      tool.name = std::string(util::get_string(*block, "name").value_or("tool"));
      const util::Json* call_id = util::member(*block, "id");
      item["arguments"] = "";
      item["call_id"] = call_id ? *call_id : util::Json("call");
      item["id"] = tool.id;
      item["name"] = tool.name;
      item["type"] = "function_call";
      // The state is keyed by block index because later argument deltas carry only that index. A
      // second start at the same index replaces the call along with the arguments gathered so far.
      anthropic_tools_.insert_or_assign(index, std::move(tool));
    } else {
      // Other blocks, thinking among them, are not announced as items.
      return;
    }
    util::Json added = util::Json::object();
    added["item"] = std::move(item);
    added["output_index"] = 0;
    added["type"] = "response.output_item.added";
    out.push_back(openai_responses_event(std::move(added)));
  } else if (*type == "content_block_delta") {
    const util::Json* delta = util::member(event, "delta");
    // An event without a delta is read as an empty object, so it has no delta type and is dropped
    // just below.
    if (delta == nullptr) delta = &empty_json_object();
    auto delta_type = util::get_string(*delta, "type");
    if (!delta_type) return;
    const uint64_t index = event_block_index(event);
    // The content-part delta first, then the dialect's own delta event; written directly, in
    // ascending key order, as one pair goes out for nearly every upstream event.
    auto write_pair = [&](std::string_view item_id, std::string_view part_key,
                          std::string_view part_type, std::string_view text,
                          std::string_view event_type, std::string_view item_key) {
      // For the text "Hi" at index 0 this frame is
      // {"delta":{"text":"Hi","type":"text_delta"},"index":0,"output_item_id":"out_abc","type":"response.output_item.content_part.delta"}.
      // Only `text` and `item_id` are escaped; the keys and type names are pasted in as they are,
      // so callers must pass plain literals for them.
      std::string part = "data: {\"delta\":{\"";
      part.append(part_key).append("\":");
      append_json_string(part, text);
      part.append(",\"type\":\"").append(part_type).append("\"},\"index\":");
      part.append(std::to_string(index)).append(",\"output_item_id\":");
      append_json_string(part, item_id);
      part.append(",\"type\":\"response.output_item.content_part.delta\"}\n\n");
      out.push_back(std::move(part));
      std::string own = "data: {\"delta\":";
      append_json_string(own, text);
      // Text deltas pass an empty key, so their own event names no item; argument deltas name
      // theirs as "item_id".
      if (!item_key.empty()) {
        own.append(",\"").append(item_key).append("\":");
        append_json_string(own, item_id);
      }
      own.append(",\"type\":\"").append(event_type).append("\"}\n\n");
      out.push_back(std::move(own));
    };
    if (*delta_type == "text_delta") {
      auto text = util::get_string(*delta, "text");
      if (!text) return;
      // Kept as well as sent, because the closing event repeats the full text.
      output_text_.append(*text);
      write_pair(output_message_id_, "text", "text_delta", *text, "response.output_text.delta",
                 "");
    } else if (*delta_type == "thinking_delta") {
      if (auto thinking = util::get_string(*delta, "thinking")) reasoning_text_.append(*thinking);
    } else if (*delta_type == "input_json_delta") {
      auto tool = anthropic_tools_.find(index);
      // Without a preceding tool_use start there is no id to report the fragment under, so it is
      // dropped.
      if (tool == anthropic_tools_.end()) return;
      std::string_view fragment = util::get_string(*delta, "partial_json").value_or("");
      // The size is checked before anything is stored or sent, so a fragment that does not fit is
      // missing from both, and the final arguments equal what the client received as deltas.
      if (!tool_arguments_fit(tool->second.arguments.size(), fragment.size())) return;
      tool->second.arguments.append(fragment);
      write_pair(tool->second.id, "partial_json", "input_json_delta", fragment,
                 "response.function_call_arguments.delta", "item_id");
    }
  } else if (*type == "message_delta") {
    const util::Json* delta = util::member(event, "delta");
    // Usage is read from the event and not from its delta, so it counts even when the delta is
    // absent.
    usage_.update_from_anthropic(anthropic_event_usage(event));
    if (delta != nullptr) {
      // The latest reason wins; a null or missing one leaves the earlier reason in place.
      if (auto reason = util::get_string(*delta, "stop_reason")) stop_reason_ = std::string(*reason);
    }
  } else if (*type == "message_stop") {
    synthesize_finish(out);
  }
}

// Writes the closing event from the state gathered by anthropic_to_openai_responses, then the done
// frame. It must run after the last delta, since it takes one snapshot of the text, the thinking
// and the tool arguments.
void CrossProtocolStreamTransformer::finish_openai_responses(Output& out) {
  util::Json calls = util::Json::array();
  for (const auto& [index, tool] : anthropic_tools_) {
    util::Json call = util::Json::object();
    call["arguments"] = tool.arguments;
    // The same id fills both fields, so a tool result that refers to either one finds the call.
    call["call_id"] = tool.id;
    call["id"] = tool.id;
    call["name"] = tool.name;
    call["type"] = "function_call";
    calls.push_back(std::move(call));
  }

  util::Json output = util::Json::array();
  // The reasoning item goes ahead of the message and is left out when no thinking arrived, so an
  // empty summary is never sent. Its id is generated here, as none was kept from the upstream.
  if (!reasoning_text_.empty()) {
    util::Json summary_text = util::Json::object();
    summary_text["text"] = reasoning_text_;
    summary_text["type"] = "summary_text";
    util::Json reasoning = util::Json::object();
    reasoning["id"] = "rs_" + nanoid_like();
    reasoning["summary"] = util::Json::array();
    reasoning["summary"].push_back(std::move(summary_text));
    reasoning["type"] = "reasoning";
    output.push_back(std::move(reasoning));
  }
  // Added even without text or calls, so `output` holds at least this message.
  output.push_back(responses_output_message(output_text_, std::move(calls)));

  // One value serves both the response and the event around it. With the stop reason "max_tokens"
  // both say "incomplete", while the event's `stop_reason` still carries "max_tokens" itself.
  const std::string_view status = status_for_stop_reason(stop_reason_);
  util::Json response = util::Json::object();
  response["created"] = created_;
  response["id"] = response_id_;
  response["model"] = model_;
  response["object"] = "response";
  response["output"] = std::move(output);
  response["reasoning_content"] = text_or_null(reasoning_text_);
  response["status"] = status;
  response["usage"] = usage_.openai_usage_value();

  util::Json completed = util::Json::object();
  completed["output_text"] = text_or_null(output_text_);
  completed["reasoning_content"] = text_or_null(reasoning_text_);
  completed["response"] = std::move(response);
  completed["status"] = status;
  completed["status_code"] = 200;
  completed["stop_reason"] = stop_reason_ ? util::Json(*stop_reason_) : util::Json(nullptr);
  completed["type"] = "response.completed";
  out.push_back(openai_responses_event(std::move(completed)));
  // The done frame must come last, since it tells the client that no further events follow.
  out.emplace_back(kSseDoneFrame);
}

}  // namespace stream
