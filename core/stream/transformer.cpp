// The part of the stream transformer shared by every mode: creation, cutting upstream text
// into event blocks, dispatch, Anthropic block numbering and the closing sequence. The
// Anthropic-to-chat step lives here too, being a single dispatch on the event type.
#include "core/stream/transformer.h"

#include <algorithm>

#include "core/stream/anthropic_frames.h"
#include "core/util/time.h"

namespace stream {

// Copies the text between hits and resumes the search behind each hit in the source, so a
// replacement that contains `from` is not replaced again: "msg_01" with "msg_" to "chatcmpl_"
// gives "chatcmpl_01". `from` must not be empty, since an empty hit would never move `pos`
// forward.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

util::Result<CrossProtocolStreamTransformer> CrossProtocolStreamTransformer::create(
    ApiProtocol client, ApiProtocol upstream, std::string model, Stamps stamps) {
  std::optional<TransformMode> mode;
  if (client == ApiProtocol::Anthropic && upstream == ApiProtocol::OpenAiChat) {
    mode = TransformMode::OpenAiChatToAnthropic;
  } else if (client == ApiProtocol::Anthropic && upstream == ApiProtocol::OpenAiResponses) {
    mode = TransformMode::OpenAiResponsesToAnthropic;
  } else if (client == ApiProtocol::OpenAiChat && upstream == ApiProtocol::Anthropic) {
    mode = TransformMode::AnthropicToOpenAiChat;
  } else if (client == ApiProtocol::OpenAiResponses && upstream == ApiProtocol::Anthropic) {
    mode = TransformMode::AnthropicToOpenAiResponses;
  }
  // Only the four pairs above have a translation, each with Anthropic on exactly one side. Any
  // other pair, two equal protocols included, is refused here, so a constructed transformer always
  // has a mode.
  if (!mode) return util::Error(std::string(kUnsupportedStreamConversion));
  return CrossProtocolStreamTransformer(*mode, std::move(model), stamps);
}

CrossProtocolStreamTransformer::CrossProtocolStreamTransformer(TransformMode mode,
                                                               std::string model, Stamps stamps)
    : mode_(mode), model_(std::move(model)), stamps_(stamps) {
  // Read once, so that every frame of the stream carries the same time and ids. An Anthropic
  // upstream with a chat client can still replace the message id when its message_start arrives.
  created_ = stamps_.now_seconds();
  message_id_ = stamps_.id("msg_");
  response_id_ = stamps_.id("resp_");
}

CrossProtocolStreamTransformer::Output CrossProtocolStreamTransformer::push(
    std::string_view chunk) {
  SseFrames out;
  if (failure_) return {};
  // The failure is tested again for each block because one block can break a bound in the middle
  // of a chunk; the blocks behind it are then skipped, while the frames already written to `out`
  // are still returned.
  buffer_.feed(chunk, [&](std::string_view block) {
    if (!failure_ && !is_blank(block)) transform_event(read_sse_payload(block), out);
  });
  if (buffer_.overflowed()) overflow();
  // The held rest is let go only now: the buffer cannot be touched while it hands out blocks.
  if (failure_) (void)buffer_.take_rest();
  return out.split();
}

CrossProtocolStreamTransformer::Output CrossProtocolStreamTransformer::finish() {
  SseFrames out;
  if (failure_ || finished_) {
    // The client's stream is already closed; an unterminated rest has nowhere to go.
    (void)buffer_.take_rest();
    return {};
  }
  // A stream may end without the blank line that closes its last event. A rest such as "data:
  // [DONE]" is therefore read as one more event instead of being lost.
  if (!buffer_.rest_is_blank()) {
    const SsePayload rest = read_sse_payload(buffer_.take_rest());
    finish_events(&rest, out);
  } else {
    finish_events(nullptr, out);
  }
  return out.split();
}

// Entry for a caller that has already cut and parsed the event; it goes past buffer_ and joins the
// path of push at transform_event.
void CrossProtocolStreamTransformer::push_event(const SsePayload& payload, SseFrames& out) {
  if (!failure_) transform_event(payload, out);
}

// Shared guard of the shortcuts for deltas that were read without building a JSON event. They skip
// translate_event and with it the check for upstream errors, so only ordinary deltas may come this
// way.
template <typename Translate>
void CrossProtocolStreamTransformer::push_quick(SseFrames& out, Translate&& translate) {
  if (failure_) return;
  // As transform_event: after the client's stream closed, only what is kept is updated.
  if (finished_) {
    translate(dropped_);
    dropped_.clear();
    return;
  }
  translate(out);
}

// The mode is not looked at: the chunk is always translated from chat completions to Anthropic, so
// this may be called only in OpenAiChatToAnthropic mode.
void CrossProtocolStreamTransformer::push_chat_chunk(const ChatChunk& chunk, SseFrames& out) {
  push_quick(out, [&](SseFrames& into) { openai_chat_to_anthropic(chunk, into); });
}

void CrossProtocolStreamTransformer::push_anthropic_delta(const AnthropicDelta& delta, SseFrames& out) {
  push_quick(out, [&](SseFrames& into) { anthropic_delta_to_client(delta, into); });
}

void CrossProtocolStreamTransformer::push_responses_text_delta(const ResponsesTextDelta& delta, SseFrames& out) {
  push_quick(out, [&](SseFrames& into) {
    // An Anthropic client must see message_start before any content block, so a delta that comes
    // ahead of the upstream's opening event starts the message itself.
    if (!message_started_) start_message_from_responses(std::nullopt, into);
    switch (delta.kind) {
      case ResponsesTextDelta::Kind::OutputText: write_responses_text(delta.delta, into); break;
      case ResponsesTextDelta::Kind::FunctionArguments:
        // The item id is what ties a piece of arguments to its call; without one the piece belongs
        // to no call and is dropped.
        if (delta.item_id) write_responses_arguments(*delta.item_id, delta.delta, into);
        break;
      case ResponsesTextDelta::Kind::ReasoningSummary:
        write_responses_summary(delta.item_id.value_or(""), delta.summary_index, delta.delta, into);
        break;
      case ResponsesTextDelta::Kind::ReasoningText: break;  // raw reasoning text is not translated
    }
  });
}

// Common end of both ways an Anthropic delta can arrive for the quick path. In the two modes with
// another upstream it writes nothing.
void CrossProtocolStreamTransformer::anthropic_delta_to_client(const AnthropicDelta& delta, SseFrames& out) {
  if (mode_ == TransformMode::AnthropicToOpenAiChat) {
    anthropic_delta_to_openai_chat(delta, out);
  } else if (mode_ == TransformMode::AnthropicToOpenAiResponses) {
    anthropic_delta_to_openai_responses(delta, out);
  }
}

// Brings a parsed delta into the form the quick reader gives, so that both paths share one writer.
// Delta types without a counterpart, such as signature_delta, give nothing. The text is a view
// into `delta`, so the result must be used while the event is alive.
std::optional<AnthropicDelta> parsed_anthropic_delta(const util::Json& event, std::string_view delta_type,
                                                     const util::Json& delta) {
  AnthropicDelta read;
  const char* key = nullptr;
  if (delta_type == "text_delta") {
    read.kind = AnthropicDelta::Kind::Text;
    key = "text";
  } else if (delta_type == "thinking_delta") {
    read.kind = AnthropicDelta::Kind::Thinking;
    key = "thinking";
  } else if (delta_type == "input_json_delta") {
    read.kind = AnthropicDelta::Kind::InputJson;
    key = "partial_json";
  } else {
    return std::nullopt;
  }
  read.index = event_block_index(event);
  read.text = util::get_string(delta, key);
  return read;
}

void CrossProtocolStreamTransformer::finish_events(const SsePayload* rest, SseFrames& out) {
  if (failure_ || finished_) return;
  // The rest is translated before the close because it may still carry content or the stop reason.
  // If it is itself the end marker or an error, it sets finished_ and the call below writes
  // nothing more.
  if (rest != nullptr) transform_event(*rest, out);
  synthesize_finish(out);
}

void CrossProtocolStreamTransformer::transform_event(const SsePayload& payload, SseFrames& out) {
  // After the client's stream was closed, events still update what the translation keeps
  // (usage, stop reason) but nothing is written after its last event.
  if (finished_) {
    translate_event(payload, dropped_);
    dropped_.clear();
    return;
  }
  translate_event(payload, out);
}

void CrossProtocolStreamTransformer::translate_event(const SsePayload& payload, SseFrames& out) {
  switch (payload.kind) {
    case SsePayloadKind::Empty:
    case SsePayloadKind::Invalid:
      return;
    // The marker and the upstream's own last event may both ask for the close; synthesize_finish
    // acts on the first only.
    case SsePayloadKind::Done:
      synthesize_finish(out);
      return;
    case SsePayloadKind::Json:
      break;
  }
  // An error after the upstream's finish changes nothing: the answer is already complete.
  if (!finish_pending_ && !finished_) {
    // Checked ahead of the dispatch, so while the answer is still open the dialect translators
    // below are not handed an error event.
    if (auto error = stream_error_of(upstream_protocol(), payload.value)) {
      write_client_error(*error, out);
      return;
    }
  }
  switch (mode_) {
    case TransformMode::OpenAiChatToAnthropic:
      openai_chat_to_anthropic(payload.value, out);
      break;
    case TransformMode::OpenAiResponsesToAnthropic:
      openai_responses_to_anthropic(payload.value, out);
      break;
    case TransformMode::AnthropicToOpenAiChat:
      anthropic_to_openai_chat(payload.value, out);
      break;
    case TransformMode::AnthropicToOpenAiResponses:
      anthropic_to_openai_responses(payload.value, out);
      break;
  }
}

bool CrossProtocolStreamTransformer::tool_arguments_fit(size_t accumulated, size_t more) {
  // Compared by subtraction so that the sum cannot wrap around; the first test keeps the
  // difference from going below zero. With a limit of 10, 7 held and 3 more pass (7 <= 7), while 7
  // and 4 fail (7 > 6).
  if (more <= kMaxToolArgumentBytes && accumulated <= kMaxToolArgumentBytes - more) return true;
  // This empties both tool maps, so after a false result a caller must return at once: its
  // iterator or reference to a tool is no longer valid.
  fail("upstream tool call arguments exceed 16 MiB");
  return false;
}

void CrossProtocolStreamTransformer::fail(std::string reason) {
  // The first reason is kept; a later failure is usually only a result of it.
  if (failure_) return;
  failure_ = std::move(reason);
  // The held state goes now (the event buffer once it has finished the chunk); the relay
  // ends the client's stream with an error.
  openai_tools_.clear();
  anthropic_tools_.clear();
}

void CrossProtocolStreamTransformer::synthesize_finish(SseFrames& out) {
  if (finished_) return;
  // Set before anything is written. The end marker, the upstream's last event and the end of input
  // can each lead here, and the client must get one closing sequence.
  finished_ = true;
  switch (mode_) {
    case TransformMode::OpenAiChatToAnthropic:
    case TransformMode::OpenAiResponsesToAnthropic:
      finish_anthropic(out);
      break;
    case TransformMode::AnthropicToOpenAiChat:
      // The finish reason and usage have a chunk of their own, written when message_delta arrives,
      // so the close adds just the marker.
      out.emplace_back(kSseDoneFrame);
      break;
    case TransformMode::AnthropicToOpenAiResponses:
      finish_openai_responses(out);
      break;
  }
}

// The side of the mode that is written to; it picks the dialect of the error frame.
ApiProtocol CrossProtocolStreamTransformer::client_protocol() const {
  switch (mode_) {
    case TransformMode::OpenAiChatToAnthropic:
    case TransformMode::OpenAiResponsesToAnthropic:
      return ApiProtocol::Anthropic;
    case TransformMode::AnthropicToOpenAiChat:
      return ApiProtocol::OpenAiChat;
    case TransformMode::AnthropicToOpenAiResponses:
      break;
  }
  return ApiProtocol::OpenAiResponses;
}

// The side of the mode that is read from; it decides which event shapes count as errors.
ApiProtocol CrossProtocolStreamTransformer::upstream_protocol() const {
  switch (mode_) {
    case TransformMode::OpenAiChatToAnthropic:
      return ApiProtocol::OpenAiChat;
    case TransformMode::OpenAiResponsesToAnthropic:
      return ApiProtocol::OpenAiResponses;
    case TransformMode::AnthropicToOpenAiChat:
    case TransformMode::AnthropicToOpenAiResponses:
      return ApiProtocol::Anthropic;
  }
  return ApiProtocol::Anthropic;
}

// The client's own error event ends its stream where the upstream's error came: no closing
// events follow (no message_stop, no [DONE]).
void CrossProtocolStreamTransformer::write_client_error(const StreamError& error, SseFrames& out) {
  finished_ = true;
  failed_ = true;
  util::Json response = util::Json::object();
  std::optional<uint64_t> sequence_number;
  if (mode_ == TransformMode::AnthropicToOpenAiResponses) {
    // The failed event takes the next number in line: if the counter stands at 7, it carries 7 and
    // the counter moves to 8.
    sequence_number = sequence_number_++;
    // The response as far as it came, with the items already finished.
    response["created_at"] = created_;
    response["id"] = response_id_;
    response["incomplete_details"] = nullptr;
    response["model"] = model_;
    response["object"] = "response";
    util::Json finished = util::Json::array();
    for (util::Json& item : responses_output_) {
      // A null entry is an item that was not finished, so it is left out. Finished items are
      // moved, not copied, as nothing is written to this client afterwards.
      if (!item.is_null()) finished.push_back(std::move(item));
    }
    responses_output_.clear();
    response["output"] = std::move(finished);
    response["usage"] = usage_.responses_usage_value();
  }
  out.push_back(client_error_frame(client_protocol(), error, std::move(response), sequence_number));
}

// Opens the text block on first use and returns the same index on every later call, so callers can
// ask before each piece of text. text_started_ and text_block_index_ are set together, which is
// why the index can be read without a test.
uint64_t CrossProtocolStreamTransformer::ensure_text_block_started(SseFrames& out) {
  if (text_started_) return *text_block_index_;
  uint64_t index = claim_anthropic_block_index();
  text_started_ = true;
  text_block_index_ = index;
  frames::text_block_start(out, index);
  return index;
}

// Works as the text block does, with an index of its own, so thinking and text never share a
// block.
uint64_t CrossProtocolStreamTransformer::ensure_reasoning_block_started(SseFrames& out) {
  if (reasoning_started_) return *reasoning_block_index_;
  uint64_t index = claim_anthropic_block_index();
  reasoning_started_ = true;
  reasoning_block_index_ = index;
  frames::thinking_block_start(out, index);
  return index;
}

void CrossProtocolStreamTransformer::write_message_start(SseFrames& out) {
  // Not tested here: callers look at the flag first, since a second call would write a second
  // message_start.
  message_started_ = true;
  frames::message_start(out, message_id_, model_);
}

void CrossProtocolStreamTransformer::finish_anthropic(SseFrames& out) {
  // An upstream that ended without any content still gives the client a complete, empty message.
  if (!message_started_) write_message_start(out);

  // Gathers the blocks still open and marks each as stopped, so that none is closed twice.
  std::vector<uint64_t> to_close;
  if (reasoning_started_ && !reasoning_stopped_) {
    reasoning_stopped_ = true;
    to_close.push_back(*reasoning_block_index_);
  }
  if (text_started_ && !text_stopped_) {
    text_stopped_ = true;
    to_close.push_back(*text_block_index_);
  }
  for (auto& [key, tool] : openai_tools_) {
    if (!tool.stopped) {
      tool.stopped = true;
      to_close.push_back(tool.block_index);
    }
  }
  // The blocks were gathered by kind, not by number. With thinking at 1, text at 0 and a tool at 2
  // the list is 1, 0, 2, and the client gets the stops as 0, 1, 2.
  std::sort(to_close.begin(), to_close.end());
  for (uint64_t index : to_close) frames::block_stop(out, index);

  std::optional<std::string_view> received;
  if (stop_reason_) received = *stop_reason_;
  std::string_view stop_reason;
  if (mode_ == TransformMode::OpenAiResponsesToAnthropic) {
    // In this mode the stored reason may already be an Anthropic one and is then passed through;
    // anything else, a missing reason included, goes through the chat mapping.
    if (received && (*received == "tool_use" || *received == "end_turn" ||
                     *received == "max_tokens" || *received == "stop_sequence")) {
      stop_reason = *received;
    } else {
      stop_reason = map_openai_finish_reason_to_anthropic(received);
    }
  } else {
    stop_reason = map_openai_finish_reason_to_anthropic(received);
    // An Anthropic client runs tools only on "tool_use", so a message with calls gets that reason
    // even when the upstream named an ordinary stop. A refusal or a reached token limit is kept,
    // because the calls may then be incomplete.
    if (!openai_tools_.empty() && stop_reason != "refusal" && stop_reason != "max_tokens") {
      stop_reason = "tool_use";
    }
  }

  // Anthropic's order is fixed: all block stops, then the stop reason with the usage, then
  // message_stop.
  frames::message_delta(out, stop_reason, usage_.anthropic_usage_value());
  frames::message_stop(out);
}

// ---- Anthropic upstream, chat completions client ----

const util::Json& empty_json_object() {
  // One shared object that lives as long as the program, so callers can keep a pointer to it in
  // place of a missing member.
  static const util::Json kEmpty = util::Json::object();
  return kEmpty;
}

uint64_t event_block_index(const util::Json& event) {
  // An event without an index counts as block 0, for starts and deltas alike, so the two still
  // meet.
  return util::get_u64(event, "index").value_or(0);
}

namespace {

// A Chat client numbers the calls of its message from 0 and accumulates them by that index:
// the first delta of a call names it (id, type, function name), the later ones carry only
// pieces of its arguments.
util::Json chat_tool_call_first_delta(uint64_t call_index, std::string_view id, std::string_view name) {
  util::Json function = util::Json::object();
  // An empty string rather than a missing member, so that the client has a text to append the
  // later pieces to.
  function["arguments"] = "";
  function["name"] = name;
  util::Json call = util::Json::object();
  call["function"] = std::move(function);
  call["id"] = id;
  call["index"] = call_index;
  call["type"] = "function";
  util::Json delta = util::Json::object();
  delta["tool_calls"] = util::Json::array({std::move(call)});
  return delta;
}

}  // namespace

void CrossProtocolStreamTransformer::anthropic_to_openai_chat(const util::Json& event,
                                                              SseFrames& out) {
  auto type = util::get_string(event, "type");
  if (!type) return;
  auto chunk = [&](util::Json delta) {
    if (first_chat_chunk()) delta["role"] = "assistant";
    out.push_back(openai_chat_chunk(message_id_, created_, model_, std::move(delta), nullptr,
                                    std::nullopt));
  };

  if (*type == "message_start") {
    if (const util::Json* message = util::member(event, "message")) {
      // "msg_01" becomes "chatcmpl_01" for all later chunks. No chunk is written for message_start
      // itself, so the client does not see two ids in one stream.
      if (auto id = util::get_string(*message, "id")) message_id_ = replace_all(*id, "msg_", "chatcmpl_");
      // The input counts come here only; message_delta updates what it carries.
      usage_.update_from_anthropic(util::member(*message, "usage"));
    }
  } else if (*type == "content_block_start") {
    const util::Json* block = util::member(event, "content_block");
    if (block == nullptr) return;
    auto block_type = util::get_string(*block, "type");
    // Text and thinking blocks need no opening in a chat stream; their deltas carry everything.
    if (!block_type || *block_type != "tool_use") return;
    uint64_t index = event_block_index(event);
    AnthropicToolState tool;
    tool.id = std::string(util::get_string(*block, "id").value_or("call"));
    tool.name = std::string(util::get_string(*block, "name").value_or("tool"));
    // Anthropic numbers all blocks, chat only the calls: with text in block 0 and tools in blocks
    // 1 and 2, the calls get 0 and 1. The map is keyed by block index, so later deltas find their
    // call number.
    tool.call_index = chat_tool_calls_++;
    chunk(chat_tool_call_first_delta(tool.call_index, tool.id, tool.name));
    // Stored last, because the move empties the id and name the chunk above still reads.
    anthropic_tools_[index] = std::move(tool);
  } else if (*type == "content_block_delta") {
    const util::Json* delta = util::member(event, "delta");
    if (delta == nullptr) delta = &empty_json_object();
    auto delta_type = util::get_string(*delta, "type");
    if (!delta_type) return;
    if (auto read = parsed_anthropic_delta(event, *delta_type, *delta)) anthropic_delta_to_openai_chat(*read, out);
  } else if (*type == "message_delta") {
    const util::Json* delta = util::member(event, "delta");
    // Read before the stop reason is looked at, so a message_delta that carries only counts still
    // updates the usage.
    usage_.update_from_anthropic(anthropic_event_usage(event));
    auto reason = delta ? util::get_string(*delta, "stop_reason") : std::nullopt;
    if (!reason) return;
    stop_reason_ = std::string(*reason);
    util::Json final_delta = util::Json::object();
    if (first_chat_chunk()) final_delta["role"] = "assistant";
    out.push_back(openai_chat_chunk(message_id_, created_, model_, std::move(final_delta),
                                    map_anthropic_stop_reason_to_chat(*reason),
                                    usage_.chat_stream_usage_value()));
    // After the close (an error event ended the stream) the chunk is thrown away unsent.
    if (!finished_) finish_chunk_written_ = true;
  } else if (*type == "message_stop") {
    synthesize_finish(out);
  }
}

void CrossProtocolStreamTransformer::anthropic_delta_to_openai_chat(const AnthropicDelta& delta, SseFrames& out) {
  switch (delta.kind) {
    case AnthropicDelta::Kind::Text:
    case AnthropicDelta::Kind::Thinking:
      // A delta without its text member writes nothing, but an empty text still gives a chunk.
      if (delta.text) {
        const bool text = delta.kind == AnthropicDelta::Kind::Text;
        // The note has to come before end_frame, which hands the frame to the collapse. When the
        // text is not valid UTF-8 no note is made, and the collapse reads the frame as it was
        // written, so the stored copy matches what the client got.
        if (append_openai_chat_text_chunk(out.text(), message_id_, created_, model_,
                                          text ? "content" : "reasoning_content", *delta.text,
                                          first_chat_chunk())) {
          out.note(NotedFrame::chat(text ? NotedFrame::Kind::ChatContent : NotedFrame::Kind::ChatReasoning,
                                    message_id_, created_, model_, *delta.text));
        }
        out.end_frame();
      }
      return;
    case AnthropicDelta::Kind::InputJson: {
      std::string_view fragment = delta.text.value_or("");
      auto tool = anthropic_tools_.find(delta.index);
      // A piece for a block that was not opened as a tool has no call number to go to, and an
      // empty piece would add nothing; both are dropped.
      if (tool == anthropic_tools_.end() || fragment.empty()) return;
      // Tested before the append, so the held arguments never exceed the bound.
      if (!tool_arguments_fit(tool->second.arguments.size(), fragment.size())) return;
      tool->second.arguments.append(fragment);
      const uint64_t call = tool->second.call_index;
      if (append_openai_chat_tool_arguments_chunk(out.text(), message_id_, created_, model_, call, fragment)) {
        out.note(NotedFrame::chat(NotedFrame::Kind::ChatToolArguments, message_id_, created_, model_, fragment, call));
      }
      out.end_frame();
      return;
    }
  }
}

}  // namespace stream
