// Message content shared by every dialect pair: the text of any content value, the blocks of
// an Anthropic message, media references both ways (Anthropic sources, OpenAI image URLs and
// file objects), OpenAI content parts to Anthropic blocks, reasoning texts, cache token counts
// and the context-limit test of a Responses reply. Pure functions: borrowed values in, new
// values out; a value of the wrong kind gives the fallback or nothing, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"

namespace convert {

// Plain text of a content value: a string as it is; an array's non-blank texts joined with
// "\n"; an object's first string among refusal, text, content, output_text,
// reasoning_content, else the text of its `content`; anything else the empty text.
std::string extract_text(const util::Json& value);

// The blocks of an Anthropic message, borrowed where possible: a `content` array is not copied.
// Valid while the message lives.
class MessageBlocks {
 public:
  MessageBlocks() = default;
  explicit MessageBlocks(const util::Json::array_t* borrowed) : borrowed_(borrowed) {}
  explicit MessageBlocks(util::Json block) { owned_.push_back(std::move(block)); }

  [[nodiscard]] const util::Json::array_t& items() const { return borrowed_ ? *borrowed_ : owned_; }
  [[nodiscard]] auto begin() const { return items().begin(); }
  [[nodiscard]] auto end() const { return items().end(); }
  [[nodiscard]] bool empty() const { return items().empty(); }
  [[nodiscard]] size_t size() const { return items().size(); }

 private:
  const util::Json::array_t* borrowed_ = nullptr;
  util::Json::array_t owned_;
};

// The blocks of an Anthropic message given its role: a `content` array as it stands (nothing
// validated or dropped); a string as one block ("output_text" for role "assistant", else
// "text"); any other non-blank content text as one "text" block; otherwise no blocks.
MessageBlocks anthropic_message_content_block_view(const util::Json& message, std::string_view role);

// "data:{media_type};base64,{data}" for a base64 source, the `url` of a URL source, else nothing.
std::optional<std::string> anthropic_source_to_openai_image_url(const util::Json& source);

// OpenAI file object for an Anthropic source: `file_data` (base64), `file_id` (file) or
// `file_url` (url), plus `filename` when a non-blank file name is given; else nothing.
std::optional<util::Json> anthropic_source_to_openai_file(
    const util::Json& source, std::optional<std::string_view> filename);

// Anthropic source for an object holding `url`: a base64 source for a base64 data URL, a URL
// source for any URL without the base64 marker; nothing for a non-string `url` or a non-data URL
// that carries the marker.
std::optional<util::Json> openai_image_url_to_anthropic_source(const util::Json& value);

// Anthropic document block for an OpenAI file object (`file_id`, else `file_url`, else
// `file_data` as application/pdf), titled by `filename`; nothing when none of the three is a
// string.
std::optional<util::Json> openai_file_to_anthropic_document(const util::Json& file);

// One Chat Completions content part ("text", "image_url", "file") as an Anthropic block.
std::optional<util::Json> openai_chat_content_part_to_anthropic_block(const util::Json& part);

// One Responses content part ("text", "input_text", "output_text", "input_image",
// "input_file") as an Anthropic block.
std::optional<util::Json> openai_response_content_part_to_anthropic_block(const util::Json& part);

// Reasoning text of an Anthropic thinking block ("thinking", else "text"), the fixed
// "[redacted thinking]" for a redacted one, nothing for anything else.
std::optional<std::string> anthropic_reasoning_text(const util::Json& block);

// Reasoning text of an OpenAI reasoning item: its non-blank summary and content texts joined,
// else a non-blank `reasoning_content`, else nothing.
std::optional<std::string> openai_reasoning_text(const util::Json& item);

// Cache counts of an OpenAI usage object; each absent when no usable count was found.
struct OpenAiCacheUsage {
  std::optional<int64_t> cache_read;
  std::optional<int64_t> cache_creation;
};
OpenAiCacheUsage openai_cache_usage(const util::Json& usage);

// Counts of an Anthropic usage object (0 where not a count) and their saturating sum.
struct AnthropicUsageCounts {
  int64_t input = 0;
  int64_t cache_read = 0;
  int64_t cache_creation = 0;
  int64_t prompt_total = 0;
};
AnthropicUsageCounts anthropic_cache_usage(const util::Json& usage);

// The messages of a converted request for a Messages provider, settled in place so that the
// provider accepts their order: consecutive messages of one role become one message (blocks
// in order), and in a user message a tool result answering a tool use of the assistant
// message just before it stays (results first, as the provider wants them), while any other
// tool result (its call elsewhere or nowhere, or already answered) becomes a text block
// quoting it, so its content still reaches the model. Messages are expected as the
// converters write them ({"role","content":[blocks]}); anything else is left as it is.
void settle_anthropic_messages(util::Json& messages);

// True when a Responses reply says it stopped at a token or context limit.
bool openai_response_indicates_context_limit(const util::Json& reply);

}  // namespace convert
