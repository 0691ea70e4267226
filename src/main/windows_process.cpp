#include "main/windows_process.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <future>
#include <thread>

namespace agente {
namespace {

LRESULT CALLBACK session_end_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_CREATE: {
            // The handler travels with the window, from CreateWindowExW's last argument.
            auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            return 0;
        }
        case WM_QUERYENDSESSION:
            return TRUE;  // the agent never holds up a logoff
        case WM_ENDSESSION:
            if (wparam) {
                auto handler =
                    reinterpret_cast<PHANDLER_ROUTINE>(GetWindowLongPtrW(window, GWLP_USERDATA));
                handler((lparam & ENDSESSION_LOGOFF) ? CTRL_LOGOFF_EVENT : CTRL_SHUTDOWN_EVENT);
                // Windows may end the process as soon as this returns: hold it until the graceful
                // stop has ended the process itself.
                std::promise<void>().get_future().wait();
            }
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

void run_session_end_window(PHANDLER_ROUTINE handler) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = session_end_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = SESSION_END_WINDOW_CLASS;
    if (!RegisterClassW(&window_class)) return;
    // A top-level window (never shown): message-only windows receive no session messages.
    HWND window =
        CreateWindowExW(0, SESSION_END_WINDOW_CLASS, L"Agente PKI", WS_OVERLAPPED, 0, 0, 0, 0,
                        nullptr, nullptr, instance, reinterpret_cast<void*>(handler));
    if (!window) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Whether the process was given a standard handle: a GUI program started from a console without
// redirection has none.
bool has_standard_handle(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

}  // namespace

void attach_parent_console() {
    const bool input = has_standard_handle(STD_INPUT_HANDLE);
    const bool output = has_standard_handle(STD_OUTPUT_HANDLE);
    const bool error = has_standard_handle(STD_ERROR_HANDLE);
    if (input && output && error) return;  // all redirected: nothing to attach
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    // A failed reopen closes a stream that had nowhere to print anyway.
    if (!input) (void)std::freopen("CONIN$", "r", stdin);
    if (!output) (void)std::freopen("CONOUT$", "w", stdout);
    if (!error) (void)std::freopen("CONOUT$", "w", stderr);
}

void prepare_standard_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void start_session_end_window(PHANDLER_ROUTINE handler) {
    std::thread(run_session_end_window, handler).detach();
}

}  // namespace agente
