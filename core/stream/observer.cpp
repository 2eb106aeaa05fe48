// First output, end event and usage of a relayed stream, read in the upstream's own dialect.
#include "core/stream/observer.h"

#include <initializer_list>

namespace stream {

namespace {

bool type_is(const util::Json& object, std::string_view expected) {
  auto type = util::get_string(object, "type");
  return type && *type == expected;
}

template <size_t N>
bool type_in(const util::Json* object, const std::string_view (&names)[N]) {
  if (object == nullptr) return false;
  auto type = util::get_string(*object, "type");
  if (!type) return false;
  for (std::string_view name : names) {
    if (*type == name) return true;
  }
  return false;
}

const util::Json* first_choice(const util::Json& event) {
  const util::Json* choices = util::get_array(event, "choices");
  if (choices == nullptr || choices->empty()) return nullptr;
  return &(*choices)[0];
}

}  // namespace

SseStreamObserver::Flags SseStreamObserver::push(std::string_view chunk) {
  Flags flags{false, false};
  buffer_.feed(chunk, [&](std::string_view block, size_t end) { observe_event_block(block, end, flags); });
  return flags;
}

SseStreamObserver::Flags SseStreamObserver::finish() {
  Flags flags{false, false};
  if (buffer_.rest_is_blank()) return flags;
  std::string rest = buffer_.take_rest();
  observe_event_block(rest, rest.size(), flags);
  return flags;
}

void SseStreamObserver::observe_event_block(std::string_view block, size_t end, Flags& flags) {
  // The stream is over for the client once the upstream reported an error.
  if (error_ || is_blank(block)) return;
  observe_payload(read_sse_payload(block), end, flags);
}

SseStreamObserver::Flags SseStreamObserver::observe(const SsePayload& payload, size_t end) {
  Flags flags{false, false};
  if (!error_) observe_payload(payload, end, flags);
  return flags;
}

SseStreamObserver::Flags SseStreamObserver::observe(const ChatChunk& chunk) {
  Flags flags{false, false};
  if (error_) return flags;
  if (!first_output_seen_ && chunk.has_choice &&
      (chunk.has_content || chunk.has_reasoning || chunk.has_tool_arguments)) {
    first_output_seen_ = true;
    flags.first = true;
  }
  // A null usage reads as zeros, as any usage that is not an object does.
  if (chunk.null_usage) usage_ = UsageState{};
  if (chunk.finish_reason) {
    terminal_event_seen_ = true;
    flags.second = true;
  }
  return flags;
}

SseStreamObserver::Flags SseStreamObserver::observe_output() {
  Flags flags{false, false};
  if (error_ || first_output_seen_) return flags;
  first_output_seen_ = true;
  flags.first = true;
  return flags;
}

SseStreamObserver::Flags SseStreamObserver::observe(const AnthropicDelta& /*delta*/) { return observe_output(); }

SseStreamObserver::Flags SseStreamObserver::observe(const ResponsesTextDelta& delta) {
  // Reasoning (a summary or its raw text) is not the answer's output, and such an event
  // carries nothing else.
  using Kind = ResponsesTextDelta::Kind;
  if (delta.kind == Kind::ReasoningSummary || delta.kind == Kind::ReasoningText) return Flags{false, false};
  return observe_output();
}

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Every member and value the observer reads after the first output is named by one of the
// words below, and a JSON text can spell a name differently only through a \u escape: a
// payload with neither (or, in a Chat chunk, with them only as null members that change
// nothing) reads to an event that changes nothing here.
bool SseStreamObserver::may_change(std::string_view data) const {
  if (error_) return false;
  if (!first_output_seen_) return true;
  if (contains_any(data, {"\\u", "[DONE]", "error", "failed"})) return true;
  switch (protocol_) {
    case ApiProtocol::Anthropic:
      return contains_any(data, {"usage", "message_stop"});
    case ApiProtocol::OpenAiChat:
      // A null usage resets the counts to zeros: no change while they are zeros.
      if (!every_member_null(data, "usage") || (data.find("usage") != std::string_view::npos && usage_ != UsageState{})) {
        return true;
      }
      return !every_member_null(data, "finish_reason");
    case ApiProtocol::OpenAiResponses:
      return contains_any(data, {"usage", "response.completed", "response.done", "response.incomplete"});
  }
  return true;
}

void SseStreamObserver::observe_payload(const SsePayload& payload, size_t end, Flags& flags) {
  if (payload.kind == SsePayloadKind::Done) {
    terminal_event_seen_ = true;
    done_seen_ = true;
    flags.second = true;
    return;
  }
  if (payload.kind != SsePayloadKind::Json) return;
  // An error after the end event changes nothing: the answer was already complete. The error
  // event's own usage (a failed Responses response carries one) still counts.
  if (!terminal_event_seen_) {
    if (auto error = stream_error_of(protocol_, payload.value)) {
      error_ = std::move(error);
      error_end_ = end;
      observe_end_and_usage(payload.value, flags);
      return;
    }
  }
  if (!first_output_seen_ && is_output_event(payload.value)) {
    first_output_seen_ = true;
    flags.first = true;
  }
  observe_end_and_usage(payload.value, flags);
}

bool SseStreamObserver::is_output_event(const util::Json& event) const {
  switch (protocol_) {
    case ApiProtocol::Anthropic: {
      static constexpr std::string_view kStartTypes[] = {"tool_use", "thinking"};
      static constexpr std::string_view kDeltaTypes[] = {"text_delta", "thinking_delta",
                                                         "input_json_delta"};
      if (type_is(event, "content_block_start")) {
        return type_in(util::member(event, "content_block"), kStartTypes);
      }
      if (type_is(event, "content_block_delta")) {
        return type_in(util::member(event, "delta"), kDeltaTypes);
      }
      return false;
    }
    case ApiProtocol::OpenAiChat: {
      const util::Json* choice = first_choice(event);
      if (choice == nullptr) return false;
      const util::Json* delta = util::member(*choice, "delta");
      if (delta == nullptr) return false;
      return util::has_member(*delta, "content") || util::has_member(*delta, "reasoning_content") ||
             util::has_member(*delta, "tool_calls");
    }
    case ApiProtocol::OpenAiResponses: {
      static constexpr std::string_view kDeltaEvents[] = {
          "response.output_text.delta", "response.content_part.delta",
          "response.function_call_arguments.delta", "response.output_item.content_part.delta"};
      static constexpr std::string_view kItemTypes[] = {"text", "tool_use", "output_text",
                                                        "function_call"};
      if (type_in(&event, kDeltaEvents)) return true;
      if (type_is(event, "response.output_item.added")) {
        return type_in(util::member(event, "item"), kItemTypes);
      }
      return false;
    }
  }
  return false;
}

void SseStreamObserver::observe_end_and_usage(const util::Json& event, Flags& flags) {
  bool terminal = false;
  switch (protocol_) {
    case ApiProtocol::Anthropic: {
      terminal = type_is(event, "message_stop");
      // The input counts come in message_start; message_delta updates what it carries.
      if (type_is(event, "message_start")) {
        if (const util::Json* message = util::member(event, "message")) {
          usage_.update_from_anthropic(util::member(*message, "usage"));
        }
      } else {
        usage_.update_from_anthropic(anthropic_event_usage(event));
      }
      break;
    }
    case ApiProtocol::OpenAiChat: {
      if (const util::Json* choices = util::get_array(event, "choices")) {
        for (const util::Json& choice : *choices) {
          const util::Json* reason = util::member(choice, "finish_reason");
          if (reason != nullptr && !reason->is_null()) terminal = true;
        }
      }
      const util::Json* usage = util::member(event, "usage");
      if (usage == nullptr) {
        if (const util::Json* choice = first_choice(event)) {
          if (const util::Json* delta = util::member(*choice, "delta")) {
            usage = util::member(*delta, "usage");
          }
        }
      }
      if (usage != nullptr) usage_ = normalize_usage(*usage);
      break;
    }
    case ApiProtocol::OpenAiResponses: {
      terminal = type_is(event, "response.completed") || type_is(event, "response.done") ||
                 type_is(event, "response.incomplete");
      if (const util::Json* usage = responses_event_usage(event)) usage_ = normalize_usage(*usage);
      break;
    }
  }
  if (terminal) {
    terminal_event_seen_ = true;
    flags.second = true;
  }
}

}  // namespace stream
