// Scoped changes of environment variables: each guard sets or unsets its variables and puts
// back what was there when the scope ends.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is nothing.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Several variables unset for one scope (and restored after); the test may set any of them.
class ScopedEnvSet {
 public:
  explicit ScopedEnvSet(const std::vector<std::string>& names) {
    guards_.reserve(names.size());
    for (const auto& name : names) guards_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
  void unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> guards_;
};

}  // namespace testkit
