// Translates one live upstream event stream into the client's dialect while it arrives: the
// Anthropic Messages dialect on one side, an OpenAI dialect (Chat Completions or Responses) on
// the other. Fed text chunks in arrival order; returns ready-framed events; never fails once
// created.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api_protocol.h"
#include "stream/sse.h"
#include "stream/stream_error.h"
#include "stream/usage.h"
#include "util/json.h"
#include "util/result.h"

namespace stream {

enum class TransformMode {
  OpenAiChatToAnthropic = 0,
  OpenAiResponsesToAnthropic = 1,
  AnthropicToOpenAiChat = 2,
  AnthropicToOpenAiResponses = 3,
};

// One tool call of an OpenAI upstream, written to an Anthropic client as a tool_use block.
struct OpenAiToolState {
  std::string id;
  std::string name;
  std::string arguments;
  uint64_t block_index = 0;
  bool started = false;
  bool stopped = false;
};

// One tool_use block of an Anthropic upstream.
struct AnthropicToolState {
  std::string id;
  std::string name;
  std::string arguments;
};

inline constexpr std::string_view kUnsupportedStreamConversion =
    "unsupported streaming cross-protocol conversion";

class CrossProtocolStreamTransformer {
 public:
  using Output = std::vector<std::string>;

  // Fails with "unsupported streaming cross-protocol conversion" for any pair other than the
  // Anthropic dialect with one OpenAI dialect.
  static util::Result<CrossProtocolStreamTransformer> create(ApiProtocol client,
                                                             ApiProtocol upstream,
                                                             std::string model);

  // Feeds one chunk of upstream text; returns the framed texts it completes, in order.
  Output push(std::string_view chunk);
  // Ends the client's stream once the upstream body has ended; later calls return nothing.
  Output finish();

  [[nodiscard]] TransformMode mode() const { return mode_; }
  [[nodiscard]] const UsageState& usage() const { return usage_; }
  [[nodiscard]] const std::optional<std::string>& stop_reason() const { return stop_reason_; }
  [[nodiscard]] bool finished() const { return finished_; }
  // True when the client's stream was closed by the upstream's error event.
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] const std::string& message_id() const { return message_id_; }
  [[nodiscard]] const std::string& response_id() const { return response_id_; }

 private:
  CrossProtocolStreamTransformer(TransformMode mode, std::string model);

  void transform_event_block(std::string_view block, Output& out);
  void translate_event_block(std::string_view block, Output& out);
  void synthesize_finish(Output& out);
  void write_client_error(const StreamError& error, Output& out);
  [[nodiscard]] ApiProtocol upstream_protocol() const;
  void finish_anthropic(Output& out);
  uint64_t next_anthropic_block_index() const;
  uint64_t ensure_text_block_started(Output& out);
  uint64_t ensure_reasoning_block_started(Output& out);
  void write_message_start(Output& out);

  void openai_chat_to_anthropic(const util::Json& chunk, Output& out);
  void anthropic_to_openai_chat(const util::Json& event, Output& out);
  void openai_responses_to_anthropic(const util::Json& event, Output& out);
  void reconcile_openai_responses_output_block(const util::Json& block, uint64_t& next_tool_key,
                                               Output& out);
  void anthropic_to_openai_responses(const util::Json& event, Output& out);
  void finish_openai_responses(Output& out);

  TransformMode mode_;
  std::string model_;
  SseEventBuffer buffer_;
  std::string message_id_;
  std::string response_id_;
  std::string output_message_id_;
  std::string output_text_;
  std::string reasoning_text_;
  std::optional<std::string> stop_reason_;
  int64_t created_ = 0;
  UsageState usage_;
  std::map<uint64_t, OpenAiToolState> openai_tools_;
  std::map<uint64_t, AnthropicToolState> anthropic_tools_;
  std::map<std::string, std::string, std::less<>> item_names_;
  std::optional<uint64_t> text_block_index_;
  std::optional<uint64_t> reasoning_block_index_;
  bool message_started_ = false;
  bool text_started_ = false;
  bool text_stopped_ = false;
  bool reasoning_started_ = false;
  bool reasoning_stopped_ = false;
  // Chat upstream: the finish reason arrived; the close waits for the usage chunk, [DONE] or
  // the end of the body so the client's final usage is the provider's.
  bool finish_pending_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

// A shared empty object, for members that read as {} when absent.
const util::Json& empty_json_object();
// An event's `index` when it is a non-negative integer, else 0.
uint64_t event_block_index(const util::Json& event);

// `text` with every occurrence of `from` replaced by `to` (`from` must not be empty).
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace stream
