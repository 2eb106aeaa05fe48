// Per-target spdlog loggers sharing one standard-output sink.
#include "core/util/logging.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/util/text.h"

namespace util {
namespace {

// Parses log filter text into directives, picks the level for a target from them, and hands out
// one logger per target, all writing to one sink. The filter and the loggers live in a single
// mutex-guarded registry that is built on first use. Installing a filter stores it for loggers
// made later and relevels those that already exist, so logging may start before or after set-up.
std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  std::string w = ascii_lower(word);
  if (w == "trace") return spdlog::level::trace;
  if (w == "debug") return spdlog::level::debug;
  if (w == "info") return spdlog::level::info;
  if (w == "warn" || w == "warning") return spdlog::level::warn;
  if (w == "error") return spdlog::level::err;
  if (w == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

struct Registry {
  std::mutex mutex;
  LogFilter filter;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  Registry() {
    // Starting from the default filter gives loggers requested before init_logging usable levels.
    filter = parse_log_filter(kDefaultLogFilter);
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v", spdlog::pattern_time_type::utc));
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may log during exit
  return *r;
}

}  // namespace

// A longer matching target wins wherever it stands: with "a=info,a::b=debug", target "a::b::c"
// matches lengths 1 and 4 and gets debug. A bare level is only a fallback, even when it comes
// last.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  std::optional<spdlog::level::level_enum> bare;
  size_t best_len = 0;
  std::optional<spdlog::level::level_enum> best;
  for (const auto& d : directives) {
    if (!d.target) {
      bare = d.level;
      continue;
    }
    const std::string& t = *d.target;
    // The "::" check limits prefix matches to whole segments, so "a" covers "a::b" but not "ab".
    bool matches = target == t || (target.size() > t.size() && target.substr(0, t.size()) == t &&
                                   target.substr(t.size(), 2) == "::");
    // With >=, the later of two directives for the same target wins.
    if (matches && t.size() >= best_len) {
      best_len = t.size();
      best = d.level;
    }
  }
  if (best) return *best;
  if (bare) return *bare;
  return spdlog::level::off;
}

LogFilter parse_log_filter(std::string_view text, std::vector<std::string>* notes) {
  LogFilter filter;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Moving past the end stops the loop after the last part. A trailing comma leaves start equal
    // to the size, which yields one empty part that is skipped.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    part = trim(part);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    LogDirective directive;
    bool ok = false;
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        directive.level = *level;
        ok = true;
      }
    } else {
      std::string_view target = part.substr(0, eq);
      auto level = parse_level(part.substr(eq + 1));
      if (level && valid_target(target)) {
        directive.target = std::string(target);
        directive.level = *level;
        ok = true;
      }
    }
    if (ok) {
      filter.directives.push_back(std::move(directive));
    } else if (notes) {
      notes->push_back(fmt::format("ignoring invalid log directive '{}'", part));
    }
  }
  return filter;
}

void init_logging(const LogFilter& filter) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.filter = filter;
  // Levels change in place, so the logger pointers that threads have cached stay valid and pick up
  // the new filter.
  for (auto& [name, logger] : r.loggers) logger->set_level(r.filter.level_for(name));
}

void init_logging() {
  const char* env = std::getenv(kLogFilterEnv);
  std::vector<std::string> notes;
  LogFilter filter;
  if (env != nullptr && is_valid_utf8(env)) {
    filter = parse_log_filter(env, &notes);
    // A filter with no directive at all still lets errors through.
    if (filter.directives.empty()) filter.directives.push_back({std::nullopt, spdlog::level::err});
  } else {
    filter = parse_log_filter(kDefaultLogFilter);
  }
  for (const auto& note : notes) std::fprintf(stderr, "%s\n", note.c_str());
  init_logging(filter);
}

spdlog::logger& log(std::string_view target) {
  // Loggers are never destroyed, so each thread keeps its own index of the ones it has met and
  // takes the registry lock only on a target's first use: logging on the request path stays
  // free of a shared lock even when the level filters the line out.
  thread_local std::map<std::string, spdlog::logger*, std::less<>> known;
  // The transparent std::less<> lets this lookup take the string_view without building a string.
  if (auto hit = known.find(target); hit != known.end()) return *hit->second;

  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // A miss in this thread's index does not mean the logger is new, since another thread may have
  // registered it already.
  auto it = r.loggers.find(std::string(target));
  if (it == r.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    logger->set_level(r.filter.level_for(target));
    logger->flush_on(spdlog::level::trace);
    it = r.loggers.emplace(std::string(target), std::move(logger)).first;
  }
  known.emplace(std::string(target), it->second.get());
  return *it->second;
}

}  // namespace util
