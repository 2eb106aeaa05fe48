// The client endpoint a model request arrived on, and the ordered downgrade levels the gateway
// uses for OpenAI-dialect upstreams. Both are shared by the proxy road, the server state and
// the access-control and storage code, so they live here beside the dialect enumeration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// Built-in Anthropic routes, built-in OpenAI routes, or a custom endpoint by its id.
struct EndpointRef {
  enum class Kind { Anthropic, OpenAi, Custom };

  Kind kind = Kind::Anthropic;
  std::string custom_id;  // only for Kind::Custom

  static EndpointRef anthropic() { return {Kind::Anthropic, {}}; }
  static EndpointRef openai() { return {Kind::OpenAi, {}}; }
  static EndpointRef custom(std::string id) { return {Kind::Custom, std::move(id)}; }

  // The name that keys logs, metrics, counters and key permissions.
  [[nodiscard]] std::string_view name() const noexcept {
    switch (kind) {
      case Kind::Anthropic: return "anthropic";
      case Kind::OpenAi: return "openai";
      case Kind::Custom: return custom_id;
    }
    return "anthropic";
  }

  bool operator==(const EndpointRef&) const = default;
};

// Text form of an endpoint's name (a copy), as stored in rows and counters.
inline std::string endpoint_name(const EndpointRef& endpoint) { return std::string(endpoint.name()); }

// Request-downgrade levels for OpenAI-dialect upstreams, mildest first; they are compared.
enum class OpenAiCompatibilityMode : std::uint8_t {
  Standard = 0,
  StripMetadataToolChoice = 1,
  ToolHistoryCompatibility = 2,
  Compatibility = 3,
};

constexpr std::string_view compatibility_mode_name(OpenAiCompatibilityMode mode) noexcept {
  switch (mode) {
    case OpenAiCompatibilityMode::Standard: return "standard";
    case OpenAiCompatibilityMode::StripMetadataToolChoice: return "strip-metadata-tool-choice";
    case OpenAiCompatibilityMode::ToolHistoryCompatibility: return "tool-history-compatibility";
    case OpenAiCompatibilityMode::Compatibility: return "compatibility";
  }
  return "standard";
}
