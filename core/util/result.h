// Result type of the core library: a value or an error that carries a message and the chain
// of causes below it, plus `context` to wrap an error in one more line on the way up.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace util {

// An error: the outermost message and the causes below it, outermost first.
struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::vector<std::string> chain)
      : message(std::move(msg)), causes(std::move(chain)) {}

  // Wraps this error under a new context line: the old message becomes the first cause.
  [[nodiscard]] Error wrap(std::string context_line) const&;
  [[nodiscard]] Error wrap(std::string context_line) &&;

  // "message: cause0: cause1" on one line, for logs and reply texts.
  [[nodiscard]] std::string full_text() const;
};

template <typename... Args>
Error make_error(fmt::format_string<Args...> fmt_text, Args&&... args) {
  return Error(fmt::format(fmt_text, std::forward<Args>(args)...));
}

// The start-up printer's layout: "Error: msg", then, when there are causes, a blank line,
// "Caused by:", and each cause indented by four spaces (numbered "0: ", "1: " when several).
// The text ends with a newline.
std::string format_error_report(const Error& error);

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool has_value() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(data_); }
  const T& value() const& { assert(has_value()); return std::get<0>(data_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { assert(!has_value()); return std::get<1>(data_); }
  const Error& error() const& { assert(!has_value()); return std::get<1>(data_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(data_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  [[nodiscard]] bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return !failed_; }
  void value() const { assert(!failed_); }

  Error& error() & { assert(failed_); return error_; }
  const Error& error() const& { assert(failed_); return error_; }
  Error&& error() && { assert(failed_); return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

// Successful Result<void>.
inline Result<void> ok() { return {}; }

// Wraps a failed result's error in a context line; a success passes through unchanged.
template <typename T, typename... Args>
Result<T> context(Result<T> result, fmt::format_string<Args...> fmt_text, Args&&... args) {
  if (result) return result;
  return std::move(result).error().wrap(fmt::format(fmt_text, std::forward<Args>(args)...));
}

}  // namespace util
