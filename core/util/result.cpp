// Error wrapping and the start-up error report.
#include "core/util/result.h"

namespace util {

// Builds and prints error chains that run from the outermost message to the root cause. Wrapping a
// const error copies it and then uses the moving overload, leaving the original intact.
Error Error::wrap(std::string context_line) const& {
  Error copy = *this;
  return std::move(copy).wrap(std::move(context_line));
}

// Wrapping message "b" with causes {"c"} under "a" gives message "a" and causes {"b", "c"}.
Error Error::wrap(std::string context_line) && {
  std::vector<std::string> chain;
  chain.reserve(causes.size() + 1);
  chain.push_back(std::move(message));
  for (auto& cause : causes) chain.push_back(std::move(cause));
  return Error(std::move(context_line), std::move(chain));
}

std::string Error::full_text() const {
  std::string text = message;
  for (const auto& cause : causes) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::string format_error_report(const Error& error) {
  std::string out = "Error: " + error.message + "\n";
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (error.causes.size() == 1) {
    out += "    " + error.causes.front() + "\n";
    return out;
  }
  // Numbering starts at 0 with the outermost cause.
  for (size_t i = 0; i < error.causes.size(); ++i) {
    out += fmt::format("    {}: {}\n", i, error.causes[i]);
  }
  return out;
}

}  // namespace util
