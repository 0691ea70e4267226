#pragma once

// Test-only controls of the platform layer off Windows. Tests use them to drive every failure path
// of the back ends through the layer, and to read back what the layer was asked to do.
#ifndef _WIN32
#include <optional>
#include <string_view>

#include "platform/win_types.hpp"

namespace platform::testing {

// Makes the call named `name` (for example "CryptCreateHash") fail with `code` as its last error,
// after `successes_first` more calls of it have succeeded, until clear_failures().
void fail_call(std::string_view name, DWORD code, unsigned successes_first = 0);
void clear_failures();

}  // namespace platform::testing

namespace platform::detail {

// Called first by each layer function: the failure code a test asked for, if any. The function
// then sets that code as the thread's last error and fails the way the real call would.
std::optional<DWORD> injected_failure(std::string_view name);

}  // namespace platform::detail
#endif
