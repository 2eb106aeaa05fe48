// Anthropic upstream, Responses client: every content block becomes one output item streamed
// with the Responses events a Responses provider writes (added, its parts and deltas, done),
// numbered by `sequence_number` from 0; output indexes follow the order in which blocks start.
// The closing `response.completed` (or `response.incomplete`) lists every finished item.
#include <algorithm>

#include "core/convert/responses.h"
#include "core/stream/transformer.h"
#include "core/util/text.h"

namespace stream {

namespace {

// `text` with every leading repetition of `prefix` removed.
std::string_view strip_leading(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  // For example, "resp_resp_1" with the prefix "resp_" becomes "1". The prefix must not be empty,
  // because every text starts with an empty one and the loop would never end.
  return text;
}

// A reply cut by its output limit is incomplete; every other stop is a completed response.
bool stopped_by_output_limit(const std::optional<std::string>& stop_reason) {
  // Without a stop reason the answer is false, so a stream that ended without one is reported as
  // completed.
  return stop_reason &&
         (*stop_reason == "max_tokens" || *stop_reason == "model_context_window_exceeded");
}

// The same shape serves the announcement, with empty text, and the finished part, with the whole
// text.
util::Json output_text_part(std::string_view text) {
  util::Json part = util::Json::object();
  part["annotations"] = util::Json::array();
  part["text"] = text;
  part["type"] = "output_text";
  return part;
}

util::Json summary_text_part(std::string_view text) {
  util::Json part = util::Json::object();
  part["text"] = text;
  part["type"] = "summary_text";
  return part;
}

// The item as announced (`done` false) or finished.
util::Json item_value(const ResponsesItemState& item, bool done) {
  // The finished form reads `item.text` as it stands, so close_responses_item must bring that text
  // to its final form before asking for it. The announced form leaves content, arguments, input
  // and summary empty.
  util::Json value = util::Json::object();
  value["id"] = item.id;
  switch (item.kind) {
    case ResponsesItemKind::Message:
      value["content"] = util::Json::array();
      if (done) value["content"].push_back(output_text_part(item.text));
      value["role"] = "assistant";
      value["status"] = done ? "completed" : "in_progress";
      value["type"] = "message";
      break;
    case ResponsesItemKind::FunctionCall:
      value["arguments"] = done ? item.text : std::string();
      value["call_id"] = item.call_id;
      value["name"] = item.name;
      value["status"] = done ? "completed" : "in_progress";
      value["type"] = "function_call";
      break;
    // Unlike a message or a function call, this value carries no status.
    case ResponsesItemKind::CustomToolCall: {
      value["call_id"] = item.call_id;
      value["input"] = done ? item.text : std::string();
      value["name"] = item.name;
      value["type"] = "custom_tool_call";
      break;
    }
    case ResponsesItemKind::Reasoning:
      value["summary"] = util::Json::array();
      // A reasoning block that never sent thinking text keeps an empty summary, in step with the
      // summary events, which are skipped for it too.
      if (done && item.summary_open) value["summary"].push_back(summary_text_part(item.text));
      // The signature reaches the client only here, in the finished item; no event is sent while
      // its pieces arrive.
      if (done && !item.signature.empty()) value["encrypted_content"] = item.signature;
      value["type"] = "reasoning";
      break;
  }
  return value;
}

// An event about one item: its type, the item's id and output index, and `fields`.
util::Json item_event(std::string_view type, const ResponsesItemState& item,
                      util::Json fields = util::Json::object()) {
  // These three keys overwrite any of the same name in `fields`. The sequence number is still
  // missing and is added by responses_event.
  fields["item_id"] = item.id;
  fields["output_index"] = item.output_index;
  fields["type"] = type;
  return fields;
}

// The free text of a custom tool's call from the JSON text of its {input} object.
std::string custom_input_of(std::string_view arguments) {
  // Blank arguments give an empty input. Text that does not parse, such as an object cut off at
  // {"input":"ab, is passed on unchanged, with its outer whitespace.
  std::string_view trimmed = util::trim(arguments);
  if (trimmed.empty()) return {};
  auto parsed = util::parse_json(trimmed);
  if (!parsed) return std::string(arguments);
  return convert::custom_tool_input_text(*parsed);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// The number is taken when the event is built, so events must be built in the order in which they
// are written. One text block with a single delta gives: created 0, in_progress 1, item added 2,
// part added 3, delta 4, text done 5, part done 6, item done 7, completed 8.
std::string CrossProtocolStreamTransformer::responses_event(util::Json event) {
  event["sequence_number"] = sequence_number_++;
  return openai_responses_event(std::move(event));
}

// The delta events go out for nearly every upstream event, so they are written directly, in
// ascending key order as the generic writer would.
void CrossProtocolStreamTransformer::responses_delta_event(SseFrames& frames, std::string_view type,
                                                           const ResponsesItemState& item, std::string_view delta) {
  // The kind decides the extra members: a message gets content_index and logprobs, reasoning gets
  // summary_index, and both tool kinds get neither.
  const bool text = item.kind == ResponsesItemKind::Message;
  const bool summary = item.kind == ResponsesItemKind::Reasoning;
  std::string& out = frames.text();
  out.append("data: {");
  if (text) out.append("\"content_index\":0,");
  out.append("\"delta\":");
  bool as_is = append_json_string(out, delta);
  out.append(",\"item_id\":");
  // The `&=` makes the call run whatever the first result was; joining the two with `&&` would
  // leave the id out of the frame whenever the delta was not written as it is.
  as_is &= append_json_string(out, item.id);
  if (text) out.append(",\"logprobs\":[]");
  out.append(",\"output_index\":");
  append_decimal(out, item.output_index);
  out.append(",\"sequence_number\":");
  // This is the counter that responses_event uses, so directly written and generic events form one
  // unbroken sequence.
  append_decimal(out, sequence_number_++);
  if (summary) out.append(",\"summary_index\":0");
  out.append(",\"type\":\"").append(type).append("\"}\n\n");
  // A note is made only if both strings were written as they are and the type fits the item's
  // kind. Deltas of custom tool calls are never noted.
  if (as_is && text && type == "response.output_text.delta") {
    frames.note(NotedFrame::responses(NotedFrame::Kind::ResponsesOutputText, item.id, delta));
  } else if (as_is && item.kind == ResponsesItemKind::FunctionCall &&
             type == "response.function_call_arguments.delta") {
    frames.note(NotedFrame::responses(NotedFrame::Kind::ResponsesFunctionArguments, item.id, delta));
  } else if (as_is && summary && type == "response.reasoning_summary_text.delta") {
    frames.note(NotedFrame::responses(NotedFrame::Kind::ResponsesReasoningSummary, item.id, delta));
  }
  // The note has to be made before this call, while the frame it belongs to is still the current
  // one.
  frames.end_frame();
}

// Several paths call this: message_start, the opening of an item and the finish. The first call
// writes the two opening events and later ones do nothing, so a stream lacking message_start still
// opens properly.
void CrossProtocolStreamTransformer::start_openai_responses(SseFrames& out) {
  if (message_started_) return;
  message_started_ = true;
  // With the response id "resp_abc" the suffix is "abc", and the first item, if a message, becomes
  // "msg_abc_0". The response id must therefore be final by now.
  item_id_suffix_ = std::string(strip_leading(response_id_, "resp_"));
  auto response = [&] {
    util::Json value = util::Json::object();
    value["created_at"] = created_;
    value["id"] = response_id_;
    value["model"] = model_;
    value["object"] = "response";
    value["output"] = util::Json::array();
    value["status"] = "in_progress";
    return value;
  };
  for (std::string_view type : {"response.created", "response.in_progress"}) {
    util::Json event = util::Json::object();
    event["response"] = response();
    event["type"] = type;
    out.push_back(responses_event(std::move(event)));
  }
}

// Registers a new item under its upstream block index and announces it. The returned reference
// points into `responses_items_`, so callers can go on adding text to the stored item.
ResponsesItemState& CrossProtocolStreamTransformer::open_responses_item(uint64_t block_index,
                                                                        ResponsesItemState item,
                                                                        SseFrames& out) {
  // This must come first: it sets the suffix used in the item's id, and the opening events have to
  // precede any item event.
  start_openai_responses(out);
  // A block index used again replaces the block there; the earlier one is finished first.
  if (auto earlier = responses_items_.find(block_index); earlier != responses_items_.end()) {
    close_responses_item(earlier->second, out);
  }
  // The array is indexed by the numeric value of the kind, so its order must match the
  // enumerators; adding or reordering a kind means changing it here as well.
  static constexpr std::string_view kPrefixes[] = {"msg_", "fc_", "ctc_", "rs_"};
  // The index is the number of items opened so far, not the upstream block index: blocks 0 and 5
  // become outputs 0 and 1.
  item.output_index = responses_output_.size();
  item.id = std::string(kPrefixes[static_cast<size_t>(item.kind)]) + item_id_suffix_ + "_" +
            std::to_string(item.output_index);
  // The null reserves the slot, so the next item gets the next index even while this one is open.
  // Closing the item fills the slot.
  responses_output_.emplace_back(nullptr);

  util::Json added = util::Json::object();
  added["item"] = item_value(item, false);
  added["output_index"] = item.output_index;
  added["type"] = "response.output_item.added";
  out.push_back(responses_event(std::move(added)));
  // Only a message announces its part right away. A reasoning summary part waits for the first
  // thinking text, and tool calls have no parts.
  if (item.kind == ResponsesItemKind::Message) {
    util::Json fields = util::Json::object();
    fields["content_index"] = 0;
    fields["part"] = output_text_part("");
    out.push_back(responses_event(item_event("response.content_part.added", item, std::move(fields))));
  }
  // A replaced item loses only its streaming state; its finished value already sits in
  // `responses_output_`.
  return responses_items_.insert_or_assign(block_index, std::move(item)).first->second;
}

// Sends the kind's own done events, then the item's done event, and stores the finished value for
// the closing response.
void CrossProtocolStreamTransformer::close_responses_item(ResponsesItemState& item, SseFrames& out) {
  // A block stop, a reused block index and the end of the stream can all reach the same item; this
  // check keeps its done events from being sent twice.
  if (item.done) return;
  item.done = true;
  switch (item.kind) {
    case ResponsesItemKind::Message: {
      util::Json fields = util::Json::object();
      fields["content_index"] = 0;
      fields["logprobs"] = util::Json::array();
      fields["text"] = item.text;
      out.push_back(responses_event(item_event("response.output_text.done", item, std::move(fields))));
      fields = util::Json::object();
      fields["content_index"] = 0;
      fields["part"] = output_text_part(item.text);
      out.push_back(responses_event(item_event("response.content_part.done", item, std::move(fields))));
      break;
    }
    case ResponsesItemKind::FunctionCall: {
      // A call without arguments streams none; its arguments are still one JSON object.
      if (util::trim(item.text).empty()) item.text = "{}";
      util::Json fields = util::Json::object();
      fields["arguments"] = item.text;
      fields["name"] = item.name;
      out.push_back(responses_event(
          item_event("response.function_call_arguments.done", item, std::move(fields))));
      break;
    }
    case ResponsesItemKind::CustomToolCall: {
      // Until now the text held the raw JSON arguments. From here on it is the free text, so the
      // delta, the done event and the finished item agree. The `done` check ensures this
      // conversion runs once per item.
      item.text = custom_input_of(item.text);
      // An empty input sends no delta, only the done event.
      if (!item.text.empty()) {
        responses_delta_event(out, "response.custom_tool_call_input.delta", item, item.text);
      }
      util::Json fields = util::Json::object();
      fields["input"] = item.text;
      out.push_back(responses_event(
          item_event("response.custom_tool_call_input.done", item, std::move(fields))));
      break;
    }
    case ResponsesItemKind::Reasoning:
      if (item.summary_open) {
        util::Json fields = util::Json::object();
        fields["summary_index"] = 0;
        fields["text"] = item.text;
        out.push_back(responses_event(
            item_event("response.reasoning_summary_text.done", item, std::move(fields))));
        fields = util::Json::object();
        fields["part"] = summary_text_part(item.text);
        fields["summary_index"] = 0;
        out.push_back(responses_event(
            item_event("response.reasoning_summary_part.done", item, std::move(fields))));
      }
      break;
  }
  // Built after the switch, because a function call or custom tool call may have had its text
  // rewritten there.
  util::Json value = item_value(item, true);
  util::Json done = util::Json::object();
  // Copied here, since the same value is moved into the output list below.
  done["item"] = value;
  done["output_index"] = item.output_index;
  done["type"] = "response.output_item.done";
  out.push_back(responses_event(std::move(done)));
  responses_output_[item.output_index] = std::move(value);
}

void CrossProtocolStreamTransformer::anthropic_to_openai_responses(const util::Json& event,
                                                                   SseFrames& out) {
  // The client's stream ends with its terminal event; nothing may follow it.
  if (finished_) return;
  auto type = util::get_string(event, "type");
  if (!type) return;

  if (*type == "message_start") {
    // Also covers a message_start that arrives after a block has opened the stream: the response
    // id has been sent by then and must not change.
    if (message_started_) return;
    if (const util::Json* message = util::member(event, "message")) {
      // The id "msg_01" becomes "resp_01". This has to happen before the start below, which sends
      // the id and derives the item suffix from it.
      if (auto id = util::get_string(*message, "id")) response_id_ = replace_all(*id, "msg_", "resp_");
      usage_.update_from_anthropic(util::member(*message, "usage"));
    }
    start_openai_responses(out);
  } else if (*type == "content_block_start") {
    const util::Json* block = util::member(event, "content_block");
    auto block_type = block ? util::get_string(*block, "type") : std::nullopt;
    if (!block_type) return;
    const uint64_t index = event_block_index(event);
    ResponsesItemState item;
    if (*block_type == "text") {
      item.kind = ResponsesItemKind::Message;
    } else if (*block_type == "thinking") {
      item.kind = ResponsesItemKind::Reasoning;
    } else if (*block_type == "tool_use") {
      const util::Json* id = util::member(*block, "id");
      // A missing or null id becomes "call", a string is used as it is, and any other value is
      // written as JSON text, so 7 gives "7".
      if (id == nullptr || id->is_null()) {
        item.call_id = "call";
      } else if (auto text = util::as_string(*id)) {
        item.call_id = std::string(*text);
      } else {
        item.call_id = util::dump_json(*id);
      }
      item.name = std::string(util::get_string(*block, "name").value_or("tool"));
      // The name alone decides between the two tool kinds; the fallback "tool" is looked up like
      // any other name.
      item.kind = contains(custom_tool_names_, item.name) ? ResponsesItemKind::CustomToolCall
                                                          : ResponsesItemKind::FunctionCall;
    } else {
      // Other block types open no item, so tool argument deltas for such a block find nothing to
      // add to and are dropped.
      return;
    }
    open_responses_item(index, std::move(item), out);
  } else if (*type == "content_block_delta") {
    const util::Json* delta = util::member(event, "delta");
    if (delta == nullptr) delta = &empty_json_object();
    auto delta_type = util::get_string(*delta, "type");
    if (!delta_type) return;
    if (auto read = parsed_anthropic_delta(event, *delta_type, *delta)) {
      anthropic_delta_to_openai_responses(*read, out);
    } else if (*delta_type == "signature_delta") {
      ResponsesItemState* item = unfinished_responses_item(event_block_index(event));
      auto signature = util::get_string(*delta, "signature");
      if (signature && item != nullptr && item->kind == ResponsesItemKind::Reasoning) {
        // A signature may come in several pieces, which are joined in order of arrival.
        item->signature.append(*signature);
      }
    }
  } else if (*type == "content_block_stop") {
    auto found = responses_items_.find(event_block_index(event));
    if (found != responses_items_.end()) close_responses_item(found->second, out);
  } else if (*type == "message_delta") {
    const util::Json* delta = util::member(event, "delta");
    // Usage is read even if the event has no delta.
    usage_.update_from_anthropic(anthropic_event_usage(event));
    if (delta != nullptr) {
      if (auto reason = util::get_string(*delta, "stop_reason")) stop_reason_ = std::string(*reason);
    }
  } else if (*type == "message_stop") {
    synthesize_finish(out);
  }
}

// Gives null both for a block index never opened and for one whose item is finished.
ResponsesItemState* CrossProtocolStreamTransformer::unfinished_responses_item(uint64_t block_index) {
  auto found = responses_items_.find(block_index);
  return found == responses_items_.end() || found->second.done ? nullptr : &found->second;
}

void CrossProtocolStreamTransformer::anthropic_delta_to_openai_responses(const AnthropicDelta& delta, SseFrames& out) {
  const uint64_t index = delta.index;
  ResponsesItemState* item = unfinished_responses_item(index);
  // A text or thinking delta without an announced block still reaches the client.
  auto item_of_kind = [&](ResponsesItemKind kind) -> ResponsesItemState* {
    // An open item of another kind is not replaced: the caller gets null and drops the delta. If
    // the block was already stopped, `item` is null and a new item with the next output index
    // takes its place.
    if (item != nullptr) return item->kind == kind ? item : nullptr;
    ResponsesItemState fresh;
    fresh.kind = kind;
    return &open_responses_item(index, std::move(fresh), out);
  };
  switch (delta.kind) {
    case AnthropicDelta::Kind::Text: {
      // Checked before the lookup, so that an empty delta does not open an item.
      if (!delta.text || delta.text->empty()) return;
      ResponsesItemState* message = item_of_kind(ResponsesItemKind::Message);
      if (message == nullptr) return;
      // The whole text is kept as well as streamed, because the done events and the final response
      // repeat it in full.
      message->text.append(*delta.text);
      responses_delta_event(out, "response.output_text.delta", *message, *delta.text);
      return;
    }
    case AnthropicDelta::Kind::Thinking: {
      if (!delta.text || delta.text->empty()) return;
      ResponsesItemState* reasoning = item_of_kind(ResponsesItemKind::Reasoning);
      if (reasoning == nullptr) return;
      // The flag is set once per item and also tells close_responses_item whether there is a
      // summary to finish.
      if (!reasoning->summary_open) {
        reasoning->summary_open = true;
        util::Json fields = util::Json::object();
        fields["part"] = summary_text_part("");
        fields["summary_index"] = 0;
        out.push_back(
            responses_event(item_event("response.reasoning_summary_part.added", *reasoning, std::move(fields))));
      }
      reasoning->text.append(*delta.text);
      responses_delta_event(out, "response.reasoning_summary_text.delta", *reasoning, *delta.text);
      return;
    }
    case AnthropicDelta::Kind::InputJson: {
      // Unlike text, arguments cannot open an item themselves: the call id and the tool's name
      // come only with the block's start.
      if (item == nullptr) return;
      std::string_view fragment = delta.text.value_or("");
      if (item->kind != ResponsesItemKind::FunctionCall && item->kind != ResponsesItemKind::CustomToolCall) return;
      // A refused fragment is neither stored nor sent, so the streamed deltas still add up to the
      // stored arguments.
      if (!tool_arguments_fit(item->text.size(), fragment.size())) return;
      item->text.append(fragment);
      // A custom tool's free text sits inside a JSON object; it is sent whole once the block ends.
      if (item->kind == ResponsesItemKind::FunctionCall && !fragment.empty()) {
        responses_delta_event(out, "response.function_call_arguments.delta", *item, fragment);
      }
      return;
    }
  }
}

void CrossProtocolStreamTransformer::finish_openai_responses(SseFrames& out) {
  // Even a stream that produced no items gets its opening events before the terminal one.
  start_openai_responses(out);
  // Blocks the upstream never closed are finished in output order.
  std::vector<ResponsesItemState*> open;
  for (auto& [index, item] : responses_items_) {
    if (!item.done) open.push_back(&item);
  }
  // Map order follows block indexes at best: if block 3 opened before block 1, their outputs are 0
  // and 1, and block 3 must be closed first.
  std::sort(open.begin(), open.end(),
            [](const ResponsesItemState* a, const ResponsesItemState* b) {
              return a->output_index < b->output_index;
            });
  // After this loop no null placeholder is left in `responses_output_`, which the response below
  // takes over.
  for (ResponsesItemState* item : open) close_responses_item(*item, out);

  const bool incomplete = stopped_by_output_limit(stop_reason_);
  util::Json response = util::Json::object();
  response["created_at"] = created_;
  response["error"] = nullptr;
  response["id"] = response_id_;
  if (incomplete) {
    // Both stop reasons that count as an output limit are reported to the client under this one
    // reason.
    response["incomplete_details"] = util::Json{{"reason", "max_output_tokens"}};
  } else {
    response["incomplete_details"] = nullptr;
  }
  response["model"] = model_;
  response["object"] = "response";
  response["output"] = util::Json(std::move(responses_output_));
  responses_output_.clear();
  response["status"] = incomplete ? "incomplete" : "completed";
  response["usage"] = usage_.responses_usage_value();

  util::Json completed = util::Json::object();
  completed["response"] = std::move(response);
  // The event's type and the response's status come from the same flag and must stay in agreement.
  completed["type"] = incomplete ? "response.incomplete" : "response.completed";
  out.push_back(responses_event(std::move(completed)));
  // This last frame bypasses responses_event and so carries no sequence number.
  out.emplace_back(kSseDoneFrame);
}

}  // namespace stream
