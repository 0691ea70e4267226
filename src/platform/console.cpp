// Console control events off Windows: SIGTERM is the shutdown event, SIGHUP the logoff event and
// SIGINT the console interrupt. A signal thread receives them (they are blocked in every thread)
// and calls the registered handlers newest first, as Windows does, until one returns TRUE;
// when none does, the default is the immediate end of the process.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testing.hpp"
#include "platform/win_kernel.hpp"

namespace {

struct ConsoleHandlers {
    std::mutex mutex;
    std::vector<PHANDLER_ROUTINE> handlers;
    bool ignore_ctrl_c = false;
    bool listening = false;
};

ConsoleHandlers& console() {
    static ConsoleHandlers* state = new ConsoleHandlers;  // the platform's, for the process's life
    return *state;
}

sigset_t console_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    return set;
}

DWORD event_of(int signo) {
    switch (signo) {
        case SIGTERM:
            return CTRL_SHUTDOWN_EVENT;
        case SIGHUP:
            return CTRL_LOGOFF_EVENT;
        default:
            return CTRL_C_EVENT;
    }
}

void deliver(int signo) {
    DWORD event = event_of(signo);
    std::vector<PHANDLER_ROUTINE> handlers;
    bool ignore_ctrl_c;
    {
        std::lock_guard lock(console().mutex);
        handlers = console().handlers;
        ignore_ctrl_c = console().ignore_ctrl_c;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
        if ((*it)(event)) return;
    if (event == CTRL_C_EVENT && ignore_ctrl_c) return;
    _exit(128 + signo);
}

void listen_for_signals() {
    sigset_t set = console_signals();
    while (true) {
        int signo = 0;
        if (sigwait(&set, &signo) == 0) deliver(signo);
    }
}

}  // namespace

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    if (auto code = agente::platform::detail::injected_failure("SetConsoleCtrlHandler")) {
        SetLastError(*code);
        return FALSE;
    }
    auto& state = console();
    std::lock_guard lock(state.mutex);
    if (HandlerRoutine == nullptr) {
        state.ignore_ctrl_c = Add != FALSE;
        return TRUE;
    }
    if (!Add) {
        auto it = std::find(state.handlers.rbegin(), state.handlers.rend(), HandlerRoutine);
        if (it == state.handlers.rend()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        state.handlers.erase(std::next(it).base());
        return TRUE;
    }
    if (!state.listening) {
        // Blocked here, the signals stay blocked in every thread created afterwards.
        sigset_t set = console_signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        try {
            std::thread(listen_for_signals).detach();
        } catch (...) {
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        state.listening = true;
    }
    state.handlers.push_back(HandlerRoutine);
    return TRUE;
}
