// Chat Completions and Anthropic stream collapses, the dispatch by dialect, and the collapse of
// a kept stream text that a relay partly read already.
#include "core/stream/materialize.h"

#include <map>
#include <utility>

#include "core/stream/sse.h"
#include "core/stream/transformer.h"
#include "core/stream/usage.h"
#include "core/util/text.h"

namespace stream {

namespace {

// Builds one JSON reply body out of a stream of SSE events, for Chat Completions and Anthropic
// streams here and for Responses streams through a collapse made elsewhere. StreamCollapse picks
// the dialect's collapse, passes parsed events and quickly read deltas to it, and counts the bytes
// held against a limit. Frames given to add_frame are only stored, then replayed in order by
// add_kept_frames. reply_for closes the collapse, replays those frames, reads the text past
// covered_ and asks the dialect for the reply. If the collapse gave up, or covered_ exceeds the
// text, it starts afresh and reads the whole text. The dialect collapses move their state into the
// reply, so each makes one reply only.
std::unique_ptr<DialectCollapse> make_collapse(ApiProtocol protocol, Stamps stamps) {
  switch (protocol) {
    case ApiProtocol::Anthropic: return make_anthropic_collapse(stamps);
    case ApiProtocol::OpenAiChat: return make_chat_collapse(stamps);
    case ApiProtocol::OpenAiResponses: return make_responses_collapse(stamps);
  }
  // A protocol value outside the switch yields null. The add overloads and reply() test dialect_
  // for this, so such a stream ends with no reply instead of a null dereference.
  return nullptr;
}

}  // namespace

StreamCollapse::StreamCollapse(ApiProtocol protocol, Stamps stamps)
    : protocol_(protocol), stamps_(stamps), dialect_(make_collapse(protocol, stamps)) {}

void StreamCollapse::add(const util::Json& event, size_t text_size) {
  if (!dialect_) return;
  any_event_ = true;
  dialect_->add(event);
  // Must come last: hold may give up, which destroys dialect_. Later adds then return at the first
  // check, and reply_for builds a new dialect.
  hold(text_size);
}

void StreamCollapse::add(const ChatChunk& chunk) {
  if (!dialect_) return;
  any_event_ = true;
  dialect_->add_chunk(chunk);
  // The id and model are not counted, since each chunk's value overwrites the last one. Only the
  // content, reasoning and arguments grow with the stream.
  hold(chunk.content.value_or("").size() + chunk.reasoning.value_or("").size() + chunk.tool_arguments.size());
}

void StreamCollapse::add(const AnthropicDelta& delta) {
  if (!dialect_) return;
  any_event_ = true;
  dialect_->add_delta(delta);
  hold(delta.text.value_or("").size());
}

void StreamCollapse::hold(size_t bytes) {
  // Nothing is counted once closed. This matters while reply_for replays kept frames: a give_up
  // there would empty kept_ and kept_text_ while add_kept_frames is still walking them.
  if (closed_ || !usable_) return;
  held_ += bytes;
  // Holding exactly 262144 bytes (256 * 1024) is still allowed; one more byte makes the collapse
  // give up.
  if (held_ > kMaxHeldBytes) give_up();
}

void StreamCollapse::give_up() {
  // reply_for sees this flag and collapses the whole text from its start. covered_ is left as it
  // is here and set to zero there.
  usable_ = false;
  dialect_.reset();  // made afresh by reply_for
  let_go_of_kept_frames();
}

void StreamCollapse::let_go_of_kept_frames() {
  // Swapped with empty ones: assigning {} would empty them and keep their memory.
  std::vector<KeptFrame>().swap(kept_);
  std::string().swap(kept_text_);
  std::vector<KeptNames>().swap(names_);
}

size_t StreamCollapse::names_of(const NotedFrame& noted) {
  // Only the last entry is compared, so a run of frames with equal names shares one entry without
  // a search. Frames named A, A, B, A get positions 0, 0, 1 and 2: the second run of A is stored
  // again.
  if (names_.empty() || names_.back().id != noted.id || names_.back().model != noted.model ||
      names_.back().created != noted.created || names_.back().call != noted.index) {
    names_.push_back({std::string(noted.id), std::string(noted.model), noted.created, noted.index});
  }
  return names_.size() - 1;
}

// Stores a frame for the later replay, without parsing it. A noted delta keeps only its text, kind
// and index; any other frame is kept whole, provided it is exactly one event block.
void StreamCollapse::add_frame(std::string_view frame, const NotedFrame* noted) {
  if (closed_ || !usable_) return;
  KeptFrame kept;
  // An offset and not a view, because kept_text_ may move its buffer as later frames are appended.
  kept.from = kept_text_.size();
  if (noted != nullptr) {
    kept.size = noted->text.size();
    kept.noted = noted->kind;
    switch (noted->kind) {
      case NotedFrame::Kind::AnthropicText:
      case NotedFrame::Kind::AnthropicThinking:
      // For the Anthropic kinds, index is the content block's own index. For the kinds below it is
      // a position in names_, and add_kept_frames must read it back by the same split.
      case NotedFrame::Kind::AnthropicInputJson: kept.index = noted->index; break;
      case NotedFrame::Kind::ChatContent:
      case NotedFrame::Kind::ChatReasoning:
      case NotedFrame::Kind::ChatToolArguments:
      case NotedFrame::Kind::ResponsesOutputText:
      case NotedFrame::Kind::ResponsesFunctionArguments:
      case NotedFrame::Kind::ResponsesReasoningSummary: kept.index = names_of(*noted); break;
    }
    kept_text_.append(noted->text);
  } else {
    // The first blank line must be the one that ends the frame. "data: a\n\n" has 9 bytes and its
    // first "\n\n" at 7, which is 9 - 2, so it passes. Two such blocks joined have 18 bytes, but
    // the first "\n\n" is still at 7 and not 16, so they fail. A "\r" is refused because kept
    // frames are replayed without the line end rewriting that reply_for does on the rest of the
    // text.
    const bool one_block = frame.size() >= 2 && frame.front() != '\n' && frame.ends_with("\n\n") &&
                           frame.find("\n\n") == frame.size() - 2 && frame.find('\r') == std::string_view::npos;
    if (!one_block) {
      give_up();
      return;
    }
    kept.size = frame.size();
    kept_text_.append(frame);
  }
  kept_.push_back(kept);
  hold(kept.size + sizeof(KeptFrame));  // a short delta's entry outweighs its text
}

// Replays the kept frames through the same add overloads a relay would use. The collapse must be
// closed first, so that hold cannot give up halfway. The delta structs are reused between frames,
// so each case sets again what differs from frame to frame.
void StreamCollapse::add_kept_frames() {
  AnthropicDelta delta;
  ChatChunk chunk;
  chunk.has_choice = true;
  // With finish_reason itself unset, each replayed Chat delta sets the collapse's finish_reason to
  // null. The real reason comes from a later frame or from the rest of the text.
  chunk.has_finish_reason = true;  // null
  ResponsesTextDelta text_delta;
  for (const KeptFrame& kept : kept_) {
    const std::string_view text = std::string_view(kept_text_).substr(kept.from, kept.size);
    if (!kept.noted) {
      // A whole frame goes through the ordinary reader, which adds its event in its place among
      // the noted deltas.
      read_text(text);
      continue;
    }
    switch (*kept.noted) {
      case NotedFrame::Kind::AnthropicText:
      case NotedFrame::Kind::AnthropicThinking:
      case NotedFrame::Kind::AnthropicInputJson:
        delta.index = kept.index;
        delta.kind = *kept.noted == NotedFrame::Kind::AnthropicText       ? AnthropicDelta::Kind::Text
                     : *kept.noted == NotedFrame::Kind::AnthropicThinking ? AnthropicDelta::Kind::Thinking
                                                                          : AnthropicDelta::Kind::InputJson;
        delta.text = text;
        add(delta);
        break;
      case NotedFrame::Kind::ChatContent:
      case NotedFrame::Kind::ChatReasoning:
      case NotedFrame::Kind::ChatToolArguments: {
        const KeptNames& names = names_[kept.index];
        const NotedFrame::Kind kind = *kept.noted;
        // Views into names_, which stays unchanged until the loop is done.
        chunk.id = names.id;
        chunk.created = names.created;
        chunk.model = names.model;
        // All three kinds are set for each frame, also to clear what the previous one left.
        // Without this, a content frame after a reasoning frame would append the old reasoning
        // text again.
        chunk.has_content = kind == NotedFrame::Kind::ChatContent;
        chunk.content = chunk.has_content ? std::optional<std::string_view>(text) : std::nullopt;
        chunk.has_reasoning = kind == NotedFrame::Kind::ChatReasoning;
        chunk.reasoning = chunk.has_reasoning ? std::optional<std::string_view>(text) : std::nullopt;
        chunk.has_tool_arguments = kind == NotedFrame::Kind::ChatToolArguments;
        chunk.tool_index = names.call;
        chunk.tool_arguments = chunk.has_tool_arguments ? text : std::string_view();
        add(chunk);
        break;
      }
      case NotedFrame::Kind::ResponsesOutputText:
      case NotedFrame::Kind::ResponsesFunctionArguments:
      case NotedFrame::Kind::ResponsesReasoningSummary:
        text_delta.item_id = names_[kept.index].id;
        text_delta.delta = text;
        text_delta.kind = *kept.noted == NotedFrame::Kind::ResponsesOutputText ? ResponsesTextDelta::Kind::OutputText
                          : *kept.noted == NotedFrame::Kind::ResponsesFunctionArguments
                              ? ResponsesTextDelta::Kind::FunctionArguments
                              : ResponsesTextDelta::Kind::ReasoningSummary;
        add(text_delta);
        break;
    }
  }
  // Only after the loop, since the views handed to the dialect point into kept_text_ and names_.
  let_go_of_kept_frames();
}

void StreamCollapse::add(const ResponsesTextDelta& delta) {
  if (!dialect_) return;
  any_event_ = true;
  dialect_->add_text_delta(delta);
  // The size counts whatever the delta's kind, so reasoning deltas, which the Responses collapse
  // does not store, also use up the limit.
  hold(delta.delta.size());
}

void StreamCollapse::read_text(std::string_view text) {
  // The events as sse_data_events reads them; the common ones of the stream's dialect are read
  // quickly.
  ChatChunk chunk;
  AnthropicDelta delta;
  ResponsesTextDelta text_delta;
  std::string scratch;
  SsePayload payload;
  // Each block is first offered to the quick reader of the stream's own dialect. When that reader
  // declines, the block is parsed in full, so an event reaches the dialect by one of the two ways,
  // not both.
  for_each_sse_block(text, [&](std::string_view block) {
    const std::string_view data = sse_data_payload(block, scratch);
    const bool padded = padded_within(data, text);
    if (protocol_ == ApiProtocol::OpenAiChat && chunk.read(data, padded)) {
      add(chunk);
    } else if (protocol_ == ApiProtocol::Anthropic && delta.read(data, padded)) {
      add(delta);
    } else if (protocol_ == ApiProtocol::OpenAiResponses && text_delta.read(data, padded)) {
      add(text_delta);
    } else {
      read_sse_data(data, payload);
      // Payloads of other kinds are skipped and leave any_event_ unset, which is how a stream
      // without JSON events ends in no reply.
      if (payload.kind == SsePayloadKind::Json) add(payload.value, data.size());
    }
  });
}

std::optional<std::string> StreamCollapse::reply() {
  if (!any_event_ || !dialect_) return std::nullopt;
  return dialect_->reply();
}

std::optional<std::string> StreamCollapse::reply_for(std::string_view text) {
  // Set before anything is read, so that neither the replay nor the reading of a long text can run
  // into kMaxHeldBytes.
  closed_ = true;  // what is read here is the whole reply, not a relay's running hold
  // With covered_ at 600 and a text of 1000 bytes, only the last 400 are read. With covered_ at
  // 1200 the added events claim more than the text holds, so all 1000 bytes are read by a new
  // dialect.
  if (!usable_ || covered_ > text.size()) {
    // What was added cannot be trusted to stand for the text: it is read whole. (The relay's
    // flags are left alone: the relay may still look at them.)
    dialect_ = make_collapse(protocol_, stamps_);
    // Forgets the earlier events too: if the whole text then holds no JSON event, the result must
    // be no reply and not an empty one.
    any_event_ = false;
    covered_ = 0;
    let_go_of_kept_frames();
  }
  // The kept frames stand for the start of the text, so they go in before the rest is read. After
  // a fresh start there are none and this does nothing.
  add_kept_frames();
  // Needs covered_ <= text.size(), which the check above ensures. The cut comes before the line
  // ends are rewritten, because covered_ counts bytes of the text as it was kept.
  text.remove_prefix(covered_);
  // Copy only when there is a line end to rewrite.
  std::string normalized;
  if (text.find("\r\n") != std::string_view::npos) {
    normalized = replace_all(text, "\r\n", "\n");
    // The view now points into normalized, which is therefore declared outside this branch and
    // lives until read_text is done.
    text = normalized;
  }
  read_text(text);
  return reply();
}

std::optional<std::string> materialize_stream_response(ApiProtocol protocol,
                                                       std::string_view stream_text,
                                                       Stamps stamps) {
  // A new collapse has covered nothing and kept no frames, so reply_for reads the text from its
  // first byte.
  return StreamCollapse(protocol, stamps).reply_for(stream_text);
}

namespace {

util::Json fresh_block(std::string_view type, std::string_view text_key) {
  util::Json block = util::Json::object();
  block[std::string(text_key)] = "";
  block["type"] = type;
  return block;
}

// Appends `fragment` to the block's text member (a mistyped or missing one counts as empty);
// returns the member's text.
std::string& append_member(util::Json& block, const char* key, std::string_view fragment) {
  // Indexing creates a missing member as null, which then takes the branch for values that are not
  // strings.
  util::Json& member = block[key];
  if (member.is_string()) {
    member.get_ref<std::string&>().append(fragment);
  } else {
    member = std::string(fragment);
  }
  return member.get_ref<std::string&>();
}

// A tool's joined `partial_json` fragments as its input: an object as it is, only white space
// as an empty object, anything else kept whole under `_raw`.
util::Json tool_input_from(std::string& joined) {
  std::string_view trimmed = util::trim(joined);
  if (trimmed.empty()) return util::Json::object();
  auto parsed = util::parse_json(trimmed);
  if (parsed && parsed->is_object()) return std::move(parsed).value();
  util::Json raw = util::Json::object();
  // Keeps the untrimmed text. For example, "[1]" parses but is no object, so the input becomes
  // {"_raw": "[1]"}. trimmed views joined and must not be used after this move.
  raw["_raw"] = std::move(joined);
  return raw;
}

// Collects a Chat stream's first choice. Texts and tool arguments are appended, while id, model,
// creation time, finish reason and usage keep the last value given. add_chunk and add are two ways
// into the same state and must treat the same chunk alike.
class ChatCollapse final : public DialectCollapse {
 public:
  explicit ChatCollapse(Stamps stamps) : stamps(stamps) {}
  void add_chunk(const ChatChunk& chunk) override {
    if (chunk.id) keep(id, *chunk.id);
    if (chunk.created) created = *chunk.created;
    if (chunk.model) keep(model, *chunk.model);
    if (chunk.null_usage) usage = UsageState{};  // a usage that is not an object reads as zeros
    // A chunk without a choice, such as one that only carries usage, leaves the finish reason and
    // the texts as they are.
    if (!chunk.has_choice) return;
    if (chunk.has_finish_reason) {
      // A finish reason that is present but null overwrites an earlier one; an absent one leaves
      // it alone.
      finish_reason = chunk.finish_reason ? util::Json(*chunk.finish_reason) : util::Json(nullptr);
    }
    if (chunk.content) content.append(*chunk.content);
    if (chunk.reasoning) reasoning.append(*chunk.reasoning);
    if (chunk.has_tool_arguments) {
      append_member(call_at(chunk.tool_index)["function"], "arguments", chunk.tool_arguments);
    }
  }

  void add(const util::Json& event) override {
    if (auto value = util::get_string(event, "id")) keep(id, *value);
    if (auto value = util::get_i64(event, "created")) created = *value;
    if (auto value = util::get_string(event, "model")) keep(model, *value);
    if (const util::Json* value = util::member(event, "usage")) usage = normalize_usage(*value);

    const util::Json* choices = util::member(event, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return;
    const util::Json& choice = (*choices)[0];
    if (const util::Json* reason = util::member(choice, "finish_reason")) finish_reason = *reason;
    const util::Json* delta = util::member(choice, "delta");
    if (delta == nullptr) return;
    if (auto text = util::get_string(*delta, "content")) content.append(*text);
    if (auto text = util::get_string(*delta, "reasoning_content")) reasoning.append(*text);
    const util::Json* calls = util::get_array(*delta, "tool_calls");
    if (calls == nullptr) return;
    for (const util::Json& call : *calls) {
      // A call without an index counts as call 0, so the fragments {"a" and :1} sent without one
      // join there as {"a":1}. The id and name are replaced by later values, and only the
      // arguments are appended.
      util::Json& object = call_at(util::get_u64(call, "index").value_or(0));
      if (const util::Json* call_id = util::member(call, "id")) object["id"] = *call_id;
      const util::Json* function = util::member(call, "function");
      if (function == nullptr) continue;
      util::Json& target = object["function"];
      if (auto name = util::get_string(*function, "name")) target["name"] = *name;
      if (auto fragment = util::get_string(*function, "arguments")) append_member(target, "arguments", *fragment);
    }
  }

  // The tool call at `index`, made when the stream names it first.
  util::Json& call_at(uint64_t index) {
    // try_emplace leaves an existing call untouched. A new one gets defaults, so a call whose id
    // or name never arrives still has every member in the reply.
    auto [slot, inserted] = tool_calls.try_emplace(index);
    util::Json& object = slot->second;
    if (inserted) {
      object = util::Json::object();
      object["id"] = nullptr;
      object["type"] = "function";
      object["function"] = util::Json{{"arguments", ""}, {"name", ""}};
    }
    return object;
  }

  // Every chunk names the id and the model again: the kept text's memory is reused.
  static void keep(std::optional<std::string>& slot, std::string_view text) {
    if (slot) {
      slot->assign(text);
    } else {
      slot.emplace(text);
    }
  }

  std::string reply() override {
    util::Json message = util::Json::object();
    message["role"] = "assistant";
    // With text, content is that text; with tool calls alone it is null. With neither, the member
    // is left out.
    if (!content.empty()) {
      message["content"] = std::move(content);
    } else if (!tool_calls.empty()) {
      message["content"] = nullptr;
    }
    if (!reasoning.empty()) message["reasoning_content"] = std::move(reasoning);
    if (!tool_calls.empty()) {
      util::Json calls = util::Json::array();
      // The map yields the calls by rising index, whatever order they arrived in: indexes 2 then 0
      // come out as 0, 2. The index itself is not written.
      for (auto& [index, call] : tool_calls) calls.push_back(std::move(call));
      message["tool_calls"] = std::move(calls);
    }

    util::Json choice = util::Json::object();
    choice["finish_reason"] = std::move(finish_reason);
    choice["index"] = 0;
    choice["message"] = std::move(message);

    util::Json reply = util::Json::object();
    reply["choices"] = util::Json::array();
    reply["choices"].push_back(std::move(choice));
    reply["created"] = created ? *created : stamps.now_seconds();
    reply["id"] = id ? std::move(*id) : stamps.id("chatcmpl_");
    reply["model"] = model ? std::move(*model) : std::string("unknown-model");
    reply["object"] = "chat.completion";
    reply["usage"] = usage.openai_usage_value();
    return util::dump_json(reply);
  }

 private:
  Stamps stamps;
  std::optional<std::string> id;
  std::optional<int64_t> created;
  std::optional<std::string> model;
  std::string content;
  std::string reasoning;
  util::Json finish_reason = nullptr;
  UsageState usage;
  std::map<uint64_t, util::Json> tool_calls;
};

// Collects an Anthropic message as content blocks keyed by index. Tool input arrives as pieces of
// JSON that need not parse alone, so they are joined as text in tool_inputs and parsed only in
// reply().
class AnthropicCollapse final : public DialectCollapse {
 public:
  explicit AnthropicCollapse(Stamps stamps) : stamps(stamps) {}
  void add(const util::Json& event) override {
    // Any event may replace or change a block: the next delta looks its block up again.
    last_text = nullptr;
    auto type = util::get_string(event, "type");
    if (!type) return;
    if (*type == "message_start") {
      const util::Json* message = util::member(event, "message");
      if (message == nullptr) return;
      if (auto value = util::get_string(*message, "id")) id = std::string(*value);
      if (auto value = util::get_string(*message, "model")) model = std::string(*value);
      usage.update_from_anthropic(util::member(*message, "usage"));
    } else if (*type == "content_block_start") {
      const uint64_t index = event_block_index(event);
      const util::Json* block = util::member(event, "content_block");
      auto block_type = block ? util::get_string(*block, "type") : std::nullopt;
      if (!block_type) return;
      if (*block_type == "text") {
        // A second start for the same index replaces the block, along with any text it had
        // gathered.
        blocks.insert_or_assign(index, fresh_block("text", "text"));
      } else if (*block_type == "thinking") {
        blocks.insert_or_assign(index, fresh_block("thinking", "thinking"));
      } else if (*block_type == "redacted_thinking") {
        // Copied whole, since no delta handled below adds to this type.
        blocks.insert_or_assign(index, *block);
      } else if (*block_type == "tool_use") {
        util::Json tool = util::Json::object();
        const util::Json* tool_id = util::member(*block, "id");
        const util::Json* name = util::member(*block, "name");
        tool["id"] = tool_id ? *tool_id : util::Json(nullptr);
        tool["input"] = util::Json::object();
        tool["name"] = name ? *name : util::Json(nullptr);
        tool["type"] = "tool_use";
        blocks.insert_or_assign(index, std::move(tool));
        // Makes an entry even if no fragment follows, so the input ends as an empty object.
        // Fragments that came before the start are kept.
        tool_inputs.try_emplace(index);
      }
    } else if (*type == "content_block_delta") {
      const uint64_t index = event_block_index(event);
      const util::Json* delta = util::member(event, "delta");
      if (delta == nullptr) delta = &empty_json_object();
      auto delta_type = util::get_string(*delta, "type");
      if (!delta_type) return;
      if (*delta_type == "text_delta") {
        append_member(block_at(index, "text", "text"), "text", util::get_string(*delta, "text").value_or(""));
      } else if (*delta_type == "thinking_delta") {
        append_member(block_at(index, "thinking", "thinking"), "thinking",
                      util::get_string(*delta, "thinking").value_or(""));
      } else if (*delta_type == "signature_delta") {
        if (auto signature = util::get_string(*delta, "signature")) {
          block_at(index, "thinking", "thinking")["signature"] = *signature;
        }
      } else if (*delta_type == "input_json_delta") {
        // Makes no block: if no block exists at this index by the end, reply() drops the joined
        // input.
        tool_inputs[index].append(util::get_string(*delta, "partial_json").value_or(""));
      }
    } else if (*type == "message_delta") {
      const util::Json* delta = util::member(event, "delta");
      if (delta != nullptr) {
        const util::Json* reason = util::member(*delta, "stop_reason");
        const util::Json* sequence = util::member(*delta, "stop_sequence");
        // A delta that lacks a member resets it to null, while an event with no delta leaves both
        // as they were.
        stop_reason = reason ? *reason : util::Json(nullptr);
        stop_sequence = sequence ? *sequence : util::Json(nullptr);
      }
      usage.update_from_anthropic(anthropic_event_usage(event));
    }
  }

  void add_delta(const AnthropicDelta& delta) override {
    const std::string_view text = delta.text.value_or("");
    // Nearly every delta goes on with the block the last one added to.
    if (last_text != nullptr && delta.index == last_index && delta.kind == last_kind) {
      last_text->append(text);
      return;
    }
    switch (delta.kind) {
      case AnthropicDelta::Kind::Text:
        last_text = &append_member(block_at(delta.index, "text", "text"), "text", text);
        break;
      case AnthropicDelta::Kind::Thinking:
        last_text = &append_member(block_at(delta.index, "thinking", "thinking"), "thinking", text);
        break;
      case AnthropicDelta::Kind::InputJson:
        last_text = &tool_inputs[delta.index];
        last_text->append(text);
        break;
    }
    last_index = delta.index;
    last_kind = delta.kind;
  }

  std::string reply() override {
    // The blocks are moved out below, so the pointer would no longer lead to a member of theirs.
    last_text = nullptr;
    // Runs before the blocks are moved into content, so that each tool block carries its parsed
    // input.
    for (auto& [index, joined] : tool_inputs) {
      auto block = blocks.find(index);
      if (block != blocks.end()) block->second["input"] = tool_input_from(joined);
    }

    util::Json content = util::Json::array();
    for (auto& [index, block] : blocks) {
      // A text block that never received any text is left out; every other block stays.
      if (util::get_string(block, "type").value_or("") == "text" &&
          util::get_string(block, "text").value_or("").empty()) {
        continue;
      }
      content.push_back(std::move(block));
    }

    util::Json reply = util::Json::object();
    reply["content"] = std::move(content);
    reply["id"] = id ? std::move(*id) : stamps.id("msg_");
    reply["model"] = model ? std::move(*model) : std::string("unknown-model");
    reply["role"] = "assistant";
    reply["stop_reason"] = std::move(stop_reason);
    reply["stop_sequence"] = std::move(stop_sequence);
    reply["type"] = "message";
    reply["usage"] = usage.anthropic_usage_value();
    return util::dump_json(reply);
  }

 private:
  Stamps stamps;
  std::optional<std::string> id;
  std::optional<std::string> model;
  // The block at `index`, made as a fresh block of that type when there is none.
  util::Json& block_at(uint64_t index, std::string_view fresh_type, std::string_view text_key) {
    // An existing block is returned whatever its type; fresh_type counts only for a new one. A
    // signature delta that comes first thus makes a thinking block with empty text and then sets
    // its signature.
    auto [slot, inserted] = blocks.try_emplace(index);
    if (inserted) slot->second = fresh_block(fresh_type, text_key);
    return slot->second;
  }

  // Ordered by index, which fixes the order of the reply's content.
  std::map<uint64_t, util::Json> blocks;
  std::map<uint64_t, std::string> tool_inputs;
  // The text the last delta appended to (a block's member or a tool's input), its block's index
  // and the delta's kind; null after any other event.
  std::string* last_text = nullptr;
  // This and last_kind mean something only while last_text is not null.
  uint64_t last_index = 0;
  AnthropicDelta::Kind last_kind = AnthropicDelta::Kind::Text;
  util::Json stop_reason = nullptr;
  util::Json stop_sequence = nullptr;
  UsageState usage;
};

}  // namespace

std::unique_ptr<DialectCollapse> make_chat_collapse(Stamps stamps) {
  return std::make_unique<ChatCollapse>(stamps);
}
std::unique_ptr<DialectCollapse> make_anthropic_collapse(Stamps stamps) {
  return std::make_unique<AnthropicCollapse>(stamps);
}

}  // namespace stream
