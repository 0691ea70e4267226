#pragma once

#include <optional>
#include <string>

namespace agente::testing {

// The process environment, on both systems (setenv/unsetenv, or _putenv_s on Windows).
std::optional<std::string> environment_value(const std::string& name);
void set_environment(const std::string& name, const std::string& value);
void unset_environment(const std::string& name);

// Sets (or, given no value, removes) a variable while alive, then puts back what was there.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace agente::testing
