// Plays the user at another process's dialog, as a person at the screen would, through window
// messages only:
//   dialog_driver TITLE-PREFIX ACTION...
// waits (up to a minute) for a visible top-level window whose title starts with TITLE-PREFIX,
// prints what it shows, then runs each ACTION in order:
//   type:TEXT     types TEXT into the dialog's edit, one WM_CHAR per character
//   press:LABEL   clicks the button whose label, without its access-key mark, is LABEL
//   close         closes the window as its close box does
//   enter         presses Enter where the dialog has its keyboard focus
//   watch         only waits
// and waits for the window to go away. Printed, one line each (UTF-8, CR LF as LF):
//   ready                         once it looks for the window (before that, no dialog is missed)
//   found-ms N                    when the window was found, in milliseconds since 1970
//   title TEXT | topmost yes|no | CLASS TEXT for each control, in order
//   gone-ms N                     when the window went away
// Exits 0, or 1 when the window never came or never went.
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows.hpp"
#include "utils/wide_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto WAIT_LIMIT = std::chrono::seconds(60);
constexpr DWORD POLL_MS = 10;
constexpr UINT MESSAGE_LIMIT_MS = 5000;

void print(std::string_view label, std::wstring_view text) {
    std::string line(label);
    line += ' ';
    for (char c : agente::utf8_from_wide(text))
        if (c != '\r') line += c;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

long long now_ms() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const auto ticks =
        (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<long long>(ticks / 10'000 - 11'644'473'600'000ULL);
}

// Another process's control text: GetWindowTextW reads only this process's controls.
std::wstring text_of(HWND window) {
    std::vector<wchar_t> buffer(4096);
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, buffer.size(),
                             reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG,
                             MESSAGE_LIMIT_MS, &copied))
        return {};
    return std::wstring(buffer.data(), copied);
}

std::wstring class_of(HWND window) {
    wchar_t name[256];
    int length = GetClassNameW(window, name, 256);
    return std::wstring(name, length > 0 ? length : 0);
}

struct Search {
    std::wstring_view prefix;
    HWND found = nullptr;
};

BOOL CALLBACK match_title(HWND window, LPARAM context) {
    auto& search = *reinterpret_cast<Search*>(context);
    if (!IsWindowVisible(window)) return TRUE;
    wchar_t title[1024];
    int length = GetWindowTextW(window, title, 1024);
    if (length <= 0 || !std::wstring_view(title, length).starts_with(search.prefix)) return TRUE;
    search.found = window;
    return FALSE;
}

HWND wait_for_window(std::wstring_view prefix) {
    const auto deadline = Clock::now() + WAIT_LIMIT;
    while (Clock::now() < deadline) {
        Search search{prefix};
        EnumWindows(match_title, reinterpret_cast<LPARAM>(&search));
        if (search.found) return search.found;
        Sleep(POLL_MS);
    }
    return nullptr;
}

bool wait_until_gone(HWND window) {
    const auto deadline = Clock::now() + WAIT_LIMIT;
    while (Clock::now() < deadline) {
        if (!IsWindow(window) || !IsWindowVisible(window)) return true;
        Sleep(POLL_MS);
    }
    return false;
}

BOOL CALLBACK collect_child(HWND child, LPARAM context) {
    reinterpret_cast<std::vector<HWND>*>(context)->push_back(child);
    return TRUE;
}

std::vector<HWND> controls_of(HWND dialog) {
    std::vector<HWND> controls;
    EnumChildWindows(dialog, collect_child, reinterpret_cast<LPARAM>(&controls));
    return controls;
}

std::wstring without_access_mark(std::wstring_view label) {
    std::wstring plain;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] == L'&' && i + 1 < label.size()) ++i;
        plain += label[i];
    }
    return plain;
}

HWND control(HWND dialog, std::wstring_view window_class, std::wstring_view label) {
    for (HWND child : controls_of(dialog)) {
        if (_wcsicmp(class_of(child).c_str(), std::wstring(window_class).c_str()) != 0) continue;
        if (label.empty() || without_access_mark(text_of(child)) == label) return child;
    }
    return nullptr;
}

void describe(HWND dialog) {
    wchar_t title[1024];
    int length = GetWindowTextW(dialog, title, 1024);
    print("title", std::wstring_view(title, length > 0 ? length : 0));
    const bool topmost = (GetWindowLongW(dialog, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
    print("topmost", topmost ? L"yes" : L"no");
    for (HWND child : controls_of(dialog))
        print(agente::utf8_from_wide(class_of(child)), text_of(child));
}

bool act(HWND dialog, std::wstring_view action) {
    DWORD_PTR ignored = 0;
    if (action.starts_with(L"type:")) {
        HWND edit = control(dialog, L"Edit", L"");
        if (!edit) return false;
        for (wchar_t c : action.substr(5))
            if (!SendMessageTimeoutW(edit, WM_CHAR, c, 1, SMTO_ABORTIFHUNG, MESSAGE_LIMIT_MS,
                                     &ignored))
                return false;
        return true;
    }
    if (action.starts_with(L"press:")) {
        HWND button = control(dialog, L"Button", action.substr(6));
        // Posted: the click ends the dialog, which may not answer a sent message before it goes.
        return button && PostMessageW(button, BM_CLICK, 0, 0);
    }
    if (action == L"close") return PostMessageW(dialog, WM_CLOSE, 0, 0);
    if (action == L"enter") {
        GUITHREADINFO thread{};
        thread.cbSize = sizeof thread;
        if (!GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &thread) ||
            !thread.hwndFocus)
            return false;
        return PostMessageW(thread.hwndFocus, WM_KEYDOWN, VK_RETURN, 1) &&
               PostMessageW(thread.hwndFocus, WM_KEYUP, VK_RETURN, 0xC0000001);
    }
    return action == L"watch";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 3) {
        std::fprintf(stderr, "usage: dialog_driver TITLE-PREFIX ACTION...\n");
        return 2;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    HWND dialog = wait_for_window(argv[1]);
    if (!dialog) {
        std::fputs("no window\n", stdout);
        return 1;
    }
    print("found-ms", std::to_wstring(now_ms()));
    describe(dialog);
    for (int i = 2; i < argc; ++i) {
        if (!act(dialog, argv[i])) {
            print("failed", argv[i]);
            return 1;
        }
    }
    if (!wait_until_gone(dialog)) {
        std::fputs("still there\n", stdout);
        return 1;
    }
    print("gone-ms", std::to_wstring(now_ms()));
    return 0;
}
