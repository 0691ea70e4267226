#pragma once

// Test-only controls of the platform layer off Windows. Tests use them to drive every failure path
// of the back ends through the layer, and to read back what the layer was asked to do.
#ifndef _WIN32
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.hpp"

namespace agente::platform::testing {

// Makes the call named `name` (for example "CryptCreateHash") fail with `code` as its last error,
// after `successes_first` more calls of it have succeeded, until clear_failures(). Only in the
// test-only target agente_platform_testing.
void fail_call(std::string_view name, DWORD code, unsigned successes_first = 0);
void clear_failures();

// The window calls asked of the layer, in order. Window calls change nothing here; they are only
// recorded. `insert_after`, position, size and flags are those of SetWindowPos.
struct WindowCall {
    std::string name;
    HWND window = nullptr;
    HWND insert_after = nullptr;
    int x = 0, y = 0, cx = 0, cy = 0;
    UINT flags = 0;
    bool operator==(const WindowCall&) const = default;
};
std::vector<WindowCall> window_calls();
void clear_window_calls();
// What GetForegroundWindow returns (none until set); GetDesktopWindow returns desktop_window().
void set_foreground_window(HWND window);
HWND desktop_window();

// Handles of the certificate store and CryptoAPI calls not yet released.
struct OpenHandles {
    std::size_t stores = 0, contexts = 0, providers = 0, hashes = 0, ncrypt_keys = 0;
    bool operator==(const OpenHandles&) const = default;
};
OpenHandles open_handles();
// Frees the handles still open, such as those whose release a test made to fail.
void release_open_handles();

// Makes CryptAcquireCertificatePrivateKey answer as Windows does for a key cached on the
// certificate: the context keeps the handle and the caller must not free it. Counts the releases
// of such handles, each a fault of the caller.
void set_keys_kept_by_context(bool kept);
std::size_t releases_of_kept_keys();

}  // namespace agente::platform::testing

namespace agente::platform::detail {

// Called first by each layer function: the failure code a test asked for, if any. The function
// then sets that code as the thread's last error and fails the way the real call would.
std::optional<DWORD> injected_failure(std::string_view name);

// Where injected_failure asks. None in the program: the switch itself (fail_call) lives in the
// test-only target agente_platform_testing, which installs its source on first use.
using FailureSource = std::optional<DWORD> (*)(std::string_view name);
void install_failure_source(FailureSource source);

}  // namespace agente::platform::detail
#endif
