// The three wire dialects the gateway speaks, in their fixed order.
#pragma once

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

