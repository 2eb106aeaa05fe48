// Result type of the core library: a value or an error. The common error is `Error`, a message
// with the chain of causes below it, and `context` wraps one in one more line on the way up;
// a caller that needs more than a message (a reply status, a refusal kind) names its own error
// type as the second parameter: `Result<KeyPatch, std::string>`, `Result<Config, Refusal>`.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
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

// A value of type T or an error of type E. Both convert implicitly, so a function returns
// either directly; T and E must differ for that to stay unambiguous.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>, "a Result's value and error types must differ");

 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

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

  E& error() & { assert(!has_value()); return std::get<1>(data_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(data_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(data_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> data_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  [[nodiscard]] bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return !failed_; }
  void value() const { assert(!failed_); }

  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  E error_{};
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
