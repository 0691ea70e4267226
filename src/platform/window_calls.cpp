/*
 * Emulates the window calls on a desktop that has no windows. Unless a test injected its failure,
 * each call appends a WindowCall to one list that tests read and clear. It then returns success
 * for any non-null window. The same file answers the tests' handle-count and release hooks by
 * calling into the crypt back end's tables.
 */
#include <mutex>

#include "platform/crypt_internal.hpp"
#include "platform/testing.hpp"
#include "platform/win_user.hpp"

namespace agente::platform {
namespace {

// The emulated desktop: no real windows, only a record of what was asked.
struct Desktop {
    // Guards both fields below, since window calls and test hooks may come from different threads.
    std::mutex mutex;
    HWND foreground = nullptr;
    std::vector<testing::WindowCall> calls;
};

Desktop& desktop() {
    static Desktop instance;
    return instance;
}

// Only calls that pass their injected-failure check reach here, so failed calls leave no record.
void record(testing::WindowCall call) {
    auto& d = desktop();
    std::lock_guard lock(d.mutex);
    d.calls.push_back(std::move(call));
}

}  // namespace

namespace crypt {
std::size_t open_store_count();
std::size_t open_context_count();
std::size_t open_hash_count();
void delete_open_store_handles();
void delete_open_hashes();
}  // namespace crypt

std::vector<testing::WindowCall> testing::window_calls() {
    auto& d = desktop();
    std::lock_guard lock(d.mutex);
    return d.calls;
}

void testing::clear_window_calls() {
    auto& d = desktop();
    std::lock_guard lock(d.mutex);
    d.calls.clear();
}

void testing::set_foreground_window(HWND window) {
    auto& d = desktop();
    std::lock_guard lock(d.mutex);
    d.foreground = window;
}

// A fixed non-null handle, so every GetDesktopWindow call returns the same value tests can compare
// with.
HWND testing::desktop_window() {
    return reinterpret_cast<HWND>(0x10010);
}

// The values follow OpenHandles' field order: stores, contexts, providers, hashes, NCrypt keys.
testing::OpenHandles testing::open_handles() {
    return {crypt::open_store_count(), crypt::open_context_count(), crypt::providers().size(),
            crypt::open_hash_count(), crypt::ncrypt_keys().size()};
}

void testing::release_open_handles() {
    crypt::delete_open_hashes();
    crypt::delete_open_store_handles();  // first: a context frees the key handles it keeps
    crypt::providers().delete_all();
    crypt::ncrypt_keys().delete_all();
}

}  // namespace agente::platform

using agente::platform::crypt::failed;

HWND WINAPI GetForegroundWindow() {
    if (auto code = agente::platform::detail::injected_failure("GetForegroundWindow")) {
        return failed<HWND>(*code, nullptr);
    }
    agente::platform::record({.name = "GetForegroundWindow"});
    auto& d = agente::platform::desktop();
    std::lock_guard lock(d.mutex);
    // Only testing::set_foreground_window changes this value; SetForegroundWindow records its
    // argument but leaves it as it is.
    return d.foreground;
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    if (auto code = agente::platform::detail::injected_failure("SetForegroundWindow")) {
        return failed<BOOL>(*code, FALSE);
    }
    agente::platform::record({.name = "SetForegroundWindow", .window = hWnd});
    // True for any non-null handle, whether or not a test ever named it as a window.
    return hWnd != nullptr;
}

BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy,
                         UINT uFlags) {
    if (auto code = agente::platform::detail::injected_failure("SetWindowPos")) {
        return failed<BOOL>(*code, FALSE);
    }
    // Positional initialisers follow WindowCall's field order: name, window, insert_after, x, y,
    // cx, cy, flags.
    agente::platform::record({"SetWindowPos", hWnd, hWndInsertAfter, X, Y, cx, cy, uFlags});
    return hWnd != nullptr;
}

BOOL WINAPI BringWindowToTop(HWND hWnd) {
    if (auto code = agente::platform::detail::injected_failure("BringWindowToTop")) {
        return failed<BOOL>(*code, FALSE);
    }
    agente::platform::record({.name = "BringWindowToTop", .window = hWnd});
    return hWnd != nullptr;
}

HWND WINAPI GetDesktopWindow() {
    if (auto code = agente::platform::detail::injected_failure("GetDesktopWindow")) {
        return failed<HWND>(*code, nullptr);
    }
    agente::platform::record({.name = "GetDesktopWindow"});
    return agente::platform::testing::desktop_window();
}
