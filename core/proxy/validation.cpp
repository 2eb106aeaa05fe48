// Anthropic request validation and the classifier test. Every check reads members through the
// non-throwing accessors, and the walk over a passing body allocates nothing: a message's path
// text is built only for the failure that is returned.
#include "core/proxy/validation.h"

#include <fmt/format.h>

#include "core/util/text.h"

namespace proxy {

namespace {

// Two separate jobs share this code: checking a request body against a configured mode, and
// spotting classifier requests whose replies lose their thinking blocks. Validation turns the mode
// text into this enum, checks the top-level members, then walks system and messages in order and
// returns at the first fault. Block checks return only the tail of a message, and the caller puts
// the list's path in front. The modes differ in whether plain string content and system-role
// messages pass, and in how a thinking request is treated. Classifier recognition ignores the
// mode, and stripping edits the reply in place.
enum class ValidationMode { Off, ClaudeCode, AnthropicStrict, Strict };

// Compared after trimming, exactly: " off " switches validation off, "Off" does not.
ValidationMode parse_mode(std::string_view raw) {
  std::string_view mode = util::trim(raw);
  if (mode.empty() || mode == "off") return ValidationMode::Off;
  if (mode == "claude-code") return ValidationMode::ClaudeCode;
  if (mode == "anthropic-strict") return ValidationMode::AnthropicStrict;
  // An unknown name lands in the mode that accepts the least, so a misspelt setting tightens
  // validation instead of turning it off.
  return ValidationMode::Strict;
}

// Only the kind is tested: an empty string passes, so "model": "" counts as given.
bool is_string_member(const util::Json& object, std::string_view key) {
  const util::Json* value = util::member(object, key);
  return value != nullptr && value->is_string();
}

// A top-level `thinking` that asks for thinking: a non-empty object, or true.
bool requests_thinking(const util::Json& body) {
  const util::Json* thinking = util::member(body, "thinking");
  if (thinking == nullptr) return false;
  if (thinking->is_object()) return !thinking->empty();
  // A value that is not a boolean falls back to false and so does not count as a request.
  return util::as_bool(*thinking).value_or(false);
}

// What is wrong with one block, as the text that follows the list's path ("[2].id is
// required"); the path is joined only when a fault is returned.
std::optional<std::string> block_fault(const util::Json& block, size_t index, bool allow) {
  // This must come before the member reads, so that a bare string or number in the list gets its
  // own message rather than a complaint about a missing type.
  if (!block.is_object()) return fmt::format("[{}] must be an object", index);
  auto type = util::get_string(block, "type");
  if (!type) return fmt::format("[{}].type is required", index);

  auto require_string = [&](std::string_view key) -> std::optional<std::string> {
    if (is_string_member(block, key)) return std::nullopt;
    return fmt::format("[{}].{} is required", index, key);
  };
  // Used where the value may be of several kinds, such as a tool's input or a result's content;
  // the kind is left unchecked.
  auto require_present = [&](std::string_view key) -> std::optional<std::string> {
    if (util::has_member(block, key)) return std::nullopt;
    return fmt::format("[{}].{} is required", index, key);
  };

  if (*type == "text") return require_string("text");
  if (*type == "image" || *type == "document") return require_present("source");
  if (*type == "tool_use") {
    // Checks run in a fixed order and the first miss wins: a tool_use at index 2 with an id but no
    // name yields "[2].name is required", whatever its input.
    if (auto fault = require_string("id")) return fault;
    if (auto fault = require_string("name")) return fault;
    return require_present("input");
  }
  if (*type == "tool_result") {
    if (auto fault = require_string("tool_use_id")) return fault;
    return require_present("content");
  }
  // Thinking blocks are accepted without a look at their members. When they are not allowed they
  // fall through and are reported like an unknown type.
  if ((*type == "thinking" || *type == "redacted_thinking") && allow) return std::nullopt;
  return fmt::format("[{}] uses unsupported block type {}", index, *type);
}

// The first fault of a block list, as the text that follows its path.
std::optional<std::string> blocks_fault(const util::Json::array_t& blocks, bool allow) {
  // The leading space belongs to the joined message: "system" becomes "system must not be empty",
  // while indexed faults start with a bracket and need no space.
  if (blocks.empty()) return std::string(" must not be empty");
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (auto fault = block_fault(blocks[i], i, allow)) return fault;
  }
  return std::nullopt;
}

// The match is case-sensitive and may start anywhere in the text.
bool contains_classifier_phrase(std::string_view text) {
  return text.find("security monitor for autonomous AI coding agents") != std::string_view::npos;
}

bool is_thinking_block(const util::Json& block) {
  auto type = util::get_string(block, "type");
  return type && (*type == "thinking" || *type == "redacted_thinking");
}

}  // namespace

std::optional<std::string> validate_content_blocks(const util::Json::array_t& blocks,
                                                   bool allow_experimental_blocks,
                                                   std::string_view path) {
  if (auto fault = blocks_fault(blocks, allow_experimental_blocks)) {
    // With path "system" and fault "[1].text is required", the result is "system[1].text is
    // required".
    return fmt::format("{}{}", path, *fault);
  }
  return std::nullopt;
}

std::optional<std::string> validate_anthropic_request_body(
    const util::Json& body, const config::EndpointValidationConfig& validation) {
  const ValidationMode mode = parse_mode(validation.mode);
  // Leaving before the first body check means that with validation off even a body that is not an
  // object passes.
  if (mode == ValidationMode::Off) return std::nullopt;
  // An unset option means experimental blocks are allowed; refusing them takes an explicit false.
  const bool allow = validation.allow_experimental_blocks.value_or(true);

  if (!body.is_object()) return std::string("request body must be a JSON object");
  if (!is_string_member(body, "model")) return std::string("model is required");
  const util::Json* messages = util::get_array(body, "messages");
  if (messages == nullptr || messages->empty()) {
    return std::string("messages must be a non-empty array");
  }
  // An unset option does not equal false, so this agrees with the default above. It runs before
  // the block walks, so a body that also has a malformed block gets this message first. Other
  // modes do not look at the top-level member.
  if (mode == ValidationMode::ClaudeCode && validation.allow_experimental_blocks == false &&
      requests_thinking(body)) {
    return std::string("thinking blocks are disabled");
  }
  // A missing system is fine and so is an empty string, but an empty array is refused by the block
  // check.
  if (const util::Json* system = util::member(body, "system")) {
    if (system->is_array()) {
      if (auto error = validate_content_blocks(system->get_ref<const util::Json::array_t&>(),
                                               allow, "system")) {
        return error;
      }
    } else if (!system->is_string()) {
      return std::string("system must be a string or array");
    }
  }

  // Under Strict, user and assistant content must be a block list; the other two active modes also
  // take a plain string.
  const bool string_content_allowed =
      mode == ValidationMode::ClaudeCode || mode == ValidationMode::AnthropicStrict;
  const auto& list = messages->get_ref<const util::Json::array_t&>();
  for (size_t i = 0; i < list.size(); ++i) {
    const util::Json& message = list[i];
    if (!message.is_object()) return fmt::format("messages[{}] must be an object", i);
    auto role = util::get_string(message, "role");
    if (!role) return fmt::format("messages[{}].role is required", i);
    // Claude Code sends a system message inside the conversation with its default model.
    const bool system_role = *role == "system" && mode == ValidationMode::ClaudeCode;
    if (*role != "user" && *role != "assistant" && !system_role) {
      return fmt::format("messages[{}].role is invalid", i);
    }
    const util::Json* content = util::member(message, "content");
    if (content == nullptr) return fmt::format("messages[{}].content is required", i);
    if (system_role) {
      if (content->is_string()) continue;
      if (!content->is_array()) return fmt::format("messages[{}].content must be a string or array", i);
      const auto& blocks = content->get_ref<const util::Json::array_t&>();
      // The general check goes first, so the loop below can rely on each entry being an object
      // with a string type. An image with a source passes here and is then refused for not being
      // text; one without a source is already refused here.
      if (auto fault = blocks_fault(blocks, allow)) return fmt::format("messages[{}].content{}", i, *fault);
      for (size_t b = 0; b < blocks.size(); ++b) {
        if (util::get_string(blocks[b], "type") != "text") {
          return fmt::format("messages[{}].content[{}] must be a text block", i, b);
        }
      }
      // System messages are fully judged by now and must skip the user and assistant rules below.
      continue;
    }
    if (content->is_string() && string_content_allowed) continue;
    if (content->is_array()) {
      if (auto fault = blocks_fault(content->get_ref<const util::Json::array_t&>(), allow)) {
        return fmt::format("messages[{}].content{}", i, *fault);
      }
      continue;
    }
    return fmt::format("messages[{}].content must be a string or array", i);
  }
  return std::nullopt;
}

// All conditions must hold together, and the cheap member tests come before the phrase search
// through the system prompt.
bool is_claude_code_auto_mode_classifier_request(ApiProtocol client, const util::Json& body) {
  if (client != ApiProtocol::Anthropic) return false;
  // Only an integer written as such: 64.0 is a float in the parsed value and does not count.
  const util::Json* max_tokens = util::member(body, "max_tokens");
  if (max_tokens == nullptr || !max_tokens->is_number_integer() ||
      util::as_u64(*max_tokens) != 64u) {
    return false;
  }
  // A missing or empty tools list passes; one entry is enough to rule the request out.
  if (const util::Json* tools = util::get_array(body, "tools"); tools && !tools->empty()) {
    return false;
  }
  const util::Json* thinking = util::member(body, "thinking");
  // Thinking has to be switched off explicitly; leaving the member out is not enough.
  if (thinking == nullptr || util::get_string(*thinking, "type") != "disabled") return false;

  const util::Json* stops = util::get_array(body, "stop_sequences");
  if (stops == nullptr) return false;
  bool has_block_stop = false;
  for (const auto& stop : *stops) {
    // Other stop sequences may stand beside this one, in any order.
    if (util::as_string(stop) == "</block>") {
      has_block_stop = true;
      break;
    }
  }
  if (!has_block_stop) return false;

  const util::Json* system = util::member(body, "system");
  if (system == nullptr) return false;
  if (auto text = util::as_string(*system)) return contains_classifier_phrase(*text);
  if (!system->is_array()) return false;
  // Each block is searched on its own, so a phrase split across two blocks is not found. Entries
  // without a text string are skipped.
  for (const auto& block : *system) {
    auto text = util::get_string(block, "text");
    if (text && contains_classifier_phrase(*text)) return true;
  }
  return false;
}

void strip_anthropic_thinking_blocks_for_classifier(util::Json& reply) {
  util::Json* content = util::member(reply, "content");
  if (content == nullptr || !content->is_array()) return;
  auto& blocks = content->get_ref<util::Json::array_t&>();
  // The remaining blocks keep their order, and a reply made only of thinking blocks ends with an
  // empty content array.
  std::erase_if(blocks, is_thinking_block);
}

}  // namespace proxy
