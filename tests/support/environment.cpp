/*
 * Reads, sets and removes process environment variables. ScopedEnvironment saves a variable's
 * earlier value before changing it, then restores that value, or removes the variable, on
 * destruction.
 */
#include "environment.hpp"

#include <cstdlib>

namespace agente::testing {

std::optional<std::string> environment_value(const std::string& name) {
    // A variable that is set but empty gives an empty string, not nullopt.
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

#ifdef _WIN32
void set_environment(const std::string& name, const std::string& value) {
    _putenv_s(name.c_str(), value.c_str());
}
// An empty value removes the variable.
void unset_environment(const std::string& name) {
    _putenv_s(name.c_str(), "");
}
#else
void set_environment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}
void unset_environment(const std::string& name) {
    ::unsetenv(name.c_str());
}
#endif

// name_ is declared before previous_, so it already holds the moved name when previous_ reads the
// current value.
ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(environment_value(name_)) {
    if (value)
        set_environment(name_, *value);
    else
        unset_environment(name_);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous_)
        set_environment(name_, *previous_);
    else
        unset_environment(name_);
}

}  // namespace agente::testing
