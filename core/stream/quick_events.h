// Quick reads of the events that make up nearly every stream (a Chat completion chunk, an
// Anthropic content_block_delta, a Responses text or argument delta) and of a whole reply's
// usage. One pass of an On-Demand JSON parser over a payload checks it is JSON exactly as the
// full parser would accept it and takes the few members its readers use, without building a
// tree. Whatever a read is not sure of (a usage or error value, a tool call's id or name,
// several calls or choices, a member named twice, a text that would not parse, a number beyond
// 64 bits, deep nesting) makes it give up, and the caller parses the payload in full: the two
// reads always agree.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace stream {

// The bytes a read may look at past the end of a payload (their values do not matter): a
// payload followed by that many bytes of its buffer is read where it stands, any other is
// copied first.
inline constexpr size_t kEventReadPadding = 64;

// Whether `payload`, a part of `buffer`, is followed there by kEventReadPadding bytes or more.
bool padded_within(std::string_view payload, std::string_view buffer);

// The JSON parser a reader keeps from read to read, so that its buffers are reused.
class EventParser;
struct EventParserDeleter {
  void operator()(EventParser* parser) const;
};
using EventParserPtr = std::unique_ptr<EventParser, EventParserDeleter>;

// A Chat completion chunk with no usage or error value, and no tool call but, at most, one
// call's argument text.
struct ChatChunk {
  std::optional<std::string_view> id;     // when a string
  std::optional<int64_t> created;          // when an integer that fits
  std::optional<std::string_view> model;  // when a string
  bool null_usage = false;                 // "usage": null (any other usage is read in full)
  bool has_choice = false;                 // "choices" holds one choice (none: absent or empty)
  // Of that choice: whether it names a finish reason (null or a text), the text when it is
  // one; whether its delta names content and reasoning_content (null or a text), their texts.
  bool has_finish_reason = false;
  std::optional<std::string_view> finish_reason;
  bool has_content = false;
  std::optional<std::string_view> content;
  bool has_reasoning = false;
  std::optional<std::string_view> reasoning;
  // Whether its delta's tool_calls holds one call that names no id and no name: only its index
  // and its function's argument text (a string), as each chunk after a call's first does.
  // Any other tool_calls is read in full.
  bool has_tool_arguments = false;
  uint64_t tool_index = 0;
  std::string_view tool_arguments;

  // Reads `data`, one event's data payload; false when the payload must be parsed in full.
  // `padded`: kEventReadPadding bytes after `data` may be read. The views point into `data`
  // (or the copy of it this chunk keeps) or into this chunk's parser (texts with escapes),
  // valid until the next read (`data` must stay alive that long).
  bool read(std::string_view data, bool padded = false);

 private:
  // `resuming`: `data` starts with prefix_, and is read from where that ends.
  bool read_from(std::string_view data, bool padded, bool resuming);
  // `key`, the "choices" key as it stands in `text` (the text read from `data`, or `data`
  // itself), ends the bytes every chunk of the stream is likely to open with: they are kept,
  // with what was read of them (`seen`: the members they name).
  void keep_prefix(std::string_view data, const char* text, std::string_view key, unsigned seen);

  EventParserPtr parser_;
  // A provider writes the same members before "choices" in every chunk of a stream: the bytes
  // read before that key in the last chunk that had it, and what had been read by then (texts
  // as their places in those bytes). A chunk starting with the same bytes is read from that
  // key on.
  std::string prefix_;
  unsigned prefix_seen_ = 0;
  std::optional<std::pair<size_t, size_t>> prefix_id_;
  std::optional<std::pair<size_t, size_t>> prefix_model_;
  std::optional<int64_t> prefix_created_;
  bool prefix_null_usage_ = false;
};

// An Anthropic content_block_delta whose delta carries text, thinking or a tool's argument
// text (and no usage).
struct AnthropicDelta {
  enum class Kind { Text, Thinking, InputJson };
  uint64_t index = 0;  // the event's index (0 when absent)
  Kind kind = Kind::Text;
  // The delta's member of that kind ("text", "thinking", "partial_json") when it is a string.
  std::optional<std::string_view> text;

  // As ChatChunk::read.
  bool read(std::string_view data, bool padded = false);

 private:
  EventParserPtr parser_;
};

// A Responses delta event of the message's text, a call's arguments, a reasoning summary or
// raw reasoning text, whose delta is a string, with no member its readers look at besides its
// type, item_id, delta and summary_index (no response, usage, id or response_id).
struct ResponsesTextDelta {
  enum class Kind {
    OutputText,        // "response.output_text.delta"
    FunctionArguments, // "response.function_call_arguments.delta"
    ReasoningSummary,  // "response.reasoning_summary_text.delta"
    ReasoningText,     // "response.reasoning_text.delta"
  };
  Kind kind = Kind::OutputText;
  std::optional<std::string_view> item_id;  // when a string (any other item_id is read in full)
  std::string_view delta;
  uint64_t summary_index = 0;  // a reasoning summary's (0 when absent)

  // As ChatChunk::read.
  bool read(std::string_view data, bool padded = false);

 private:
  EventParserPtr parser_;
};

// What a builder tells the collapse of the stream it writes about one frame it wrote from a
// delta: the event a quick read of that frame would give, so the collapse takes it as it is
// instead of reading the frame back. The views are valid only until the frame ends.
struct NotedFrame {
  enum class Kind {
    // An Anthropic content_block_delta (as AnthropicDelta reads it).
    AnthropicText,
    AnthropicThinking,
    AnthropicInputJson,
    // A Chat chunk of one choice whose delta holds only content (or only reasoning_content,
    // or only one tool call's index and argument text), with a null finish reason and no usage
    // (as ChatChunk reads it).
    ChatContent,
    ChatReasoning,
    ChatToolArguments,
    // A Responses "response.output_text.delta", "response.function_call_arguments.delta" or
    // "response.reasoning_summary_text.delta" (as ResponsesTextDelta reads it).
    ResponsesOutputText,
    ResponsesFunctionArguments,
    ResponsesReasoningSummary,
  };
  Kind kind = Kind::AnthropicText;
  std::string_view text;  // the delta's text
  uint64_t index = 0;     // Anthropic: the block's index; Chat tool arguments: the call's index
  // Chat: the chunk's id, creation time and model. Responses: `id` is the item's id.
  std::string_view id;
  int64_t created = 0;
  std::string_view model;

  static NotedFrame anthropic(Kind kind, uint64_t index, std::string_view text) {
    return {kind, text, index, {}, 0, {}};
  }
  static NotedFrame chat(Kind kind, std::string_view id, int64_t created, std::string_view model,
                         std::string_view text, uint64_t call_index = 0) {
    return {kind, text, call_index, id, created, model};
  }
  static NotedFrame responses(Kind kind, std::string_view item_id, std::string_view text) {
    return {kind, text, 0, item_id, 0, {}};
  }
};

// The text of a whole reply's top-level "usage" member as it stands in `body`, found without
// building the reply's tree. None when the body has no such member, or names it twice, or must
// be parsed in full (as ChatChunk::read), or is over 1 MiB: then the body's usage is read from
// its parsed tree.
std::optional<std::string_view> reply_usage_text(std::string_view body);

// One count member of a usage object: whether the object names it, and its value as a count
// (0 when the value is not an integer).
struct UsageCount {
  bool named = false;
  int64_t value = 0;
};

// The members of a usage object that the reading of token counts looks at.
struct UsageFields {
  UsageCount input_tokens, prompt_tokens, output_tokens, completion_tokens;
  UsageCount cache_read_input_tokens, cache_read_tokens, cached_tokens;
  UsageCount cache_creation_input_tokens, cache_creation_tokens;
  bool prompt_tokens_details = false;  // named, whatever its value
  bool input_tokens_details = false;
  UsageCount prompt_details_cached;  // prompt_tokens_details.cached_tokens
  UsageCount input_details_cached;   // input_tokens_details.cached_tokens
};

// The count members of UsageFields by the names a usage object gives them.
inline constexpr std::pair<std::string_view, UsageCount UsageFields::*> kUsageCountMembers[] = {
    {"input_tokens", &UsageFields::input_tokens},
    {"prompt_tokens", &UsageFields::prompt_tokens},
    {"output_tokens", &UsageFields::output_tokens},
    {"completion_tokens", &UsageFields::completion_tokens},
    {"cache_read_input_tokens", &UsageFields::cache_read_input_tokens},
    {"cache_read_tokens", &UsageFields::cache_read_tokens},
    {"cached_tokens", &UsageFields::cached_tokens},
    {"cache_creation_input_tokens", &UsageFields::cache_creation_input_tokens},
    {"cache_creation_tokens", &UsageFields::cache_creation_tokens},
};

// The fields of a usage object's text (as reply_usage_text gives it), read without building a
// tree. None when the text is not an object or must be parsed in full (as ChatChunk::read,
// and also when a member read here is named twice).
std::optional<UsageFields> read_usage_fields(std::string_view usage);

// Whether `payload`, a JSON object, may name one of `keys` at its top level (keys compared as
// decoded, escapes and all): false when it surely names none, or is not an object; true as well
// when its text cannot be followed, which the full parser is left to refuse. Values are passed
// over unread. `padded` as for ChatChunk::read.
bool may_name_member(std::string_view payload, std::initializer_list<std::string_view> keys, bool padded = false);

}  // namespace stream
