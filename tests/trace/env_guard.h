// Sets an environment variable for one test and puts the old value back afterwards.
#pragma once

#include <string>

#include "platform/platform.h"

class EnvGuard {
 public:
  // value null: the variable is removed for the test.
  EnvGuard(const char* name, const char* value) : name_(name) {
    had_ = platform::get_env(name, &old_);
    platform::set_env(name, value);
  }
  EnvGuard(const char* name, const std::string& value) : EnvGuard(name, value.c_str()) {}
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() { platform::set_env(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};
