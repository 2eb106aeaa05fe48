// The one global logger set-up: spdlog loggers per target, with levels from the QORA_LOG filter
// (comma-separated "target=level" directives; a bare level applies to every target).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace util {

inline constexpr const char* kLogFilterEnv = "QORA_LOG";
inline constexpr const char* kServerTarget = "qora_server";
inline constexpr const char* kHttpTarget = "qora_http";
inline constexpr const char* kCoreTarget = "qora_core";
// Used when QORA_LOG is unset: the server and the HTTP layer at info, everything else silent.
inline constexpr const char* kDefaultLogFilter = "qora_server=info,qora_http=info";

struct LogDirective {
  std::optional<std::string> target;  // none: applies to every target
  spdlog::level::level_enum level = spdlog::level::info;
};

struct LogFilter {
  std::vector<LogDirective> directives;
  // Level of a target: the directive with the longest matching target (the target itself or a
  // parent "a" of "a::b"), else the last bare level, else off.
  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;
};

// Parses a filter text; each directive that cannot be parsed is skipped and described in
// `notes` (when given).
LogFilter parse_log_filter(std::string_view text, std::vector<std::string>* notes = nullptr);

// Installs the global logger from QORA_LOG (or the default), writing notes on skipped
// directives to standard error. Safe to call more than once; the last call wins.
void init_logging();
// Installs the given filter directly (tests).
void init_logging(const LogFilter& filter);

// The logger of a target (created on first use with the level the filter gives it).
spdlog::logger& log(std::string_view target);

}  // namespace util
