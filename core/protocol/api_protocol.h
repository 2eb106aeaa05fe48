// The three wire dialects the gateway speaks, in their fixed order.
#pragma once

#include <optional>
#include <string_view>

enum class ApiProtocol {
  Anthropic,        // Anthropic Messages, "anthropic"
  OpenAiChat,       // OpenAI Chat Completions, "openai-chat"
  OpenAiResponses,  // OpenAI Responses, "openai-responses"
};

// The dialect's name as stored and configured.
constexpr std::string_view api_protocol_name(ApiProtocol protocol) noexcept {
  switch (protocol) {
    case ApiProtocol::Anthropic: return "anthropic";
    case ApiProtocol::OpenAiChat: return "openai-chat";
    case ApiProtocol::OpenAiResponses: return "openai-responses";
  }
  return "anthropic";
}

// Exact, case-sensitive match of one of the three names.
constexpr std::optional<ApiProtocol> parse_api_protocol(std::string_view name) noexcept {
  if (name == "anthropic") return ApiProtocol::Anthropic;
  if (name == "openai-chat") return ApiProtocol::OpenAiChat;
  if (name == "openai-responses") return ApiProtocol::OpenAiResponses;
  return std::nullopt;
}
