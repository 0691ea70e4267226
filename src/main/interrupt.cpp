#include "main/interrupt.hpp"

#include <mutex>
#include <optional>

#include "platform/windows.hpp"

namespace agente {
namespace {

// The runtime's own state, like the hook async runtimes keep for Ctrl+C: a console handler is a
// plain function, so the server it stops is found here.
struct InterruptTarget {
    std::mutex mutex;
    std::optional<http::ServerControl> control;
};

InterruptTarget& interrupt_target() {
    static InterruptTarget* target =
        new InterruptTarget;  // never destroyed: handlers may outlive main
    return *target;
}

BOOL WINAPI interrupt_handler(DWORD ctrl_type) {
    if (ctrl_type != CTRL_C_EVENT) return FALSE;
    auto& target = interrupt_target();
    std::lock_guard lock(target.mutex);
    if (target.control) target.control->stop(false);
    return TRUE;
}

}  // namespace

void stop_server_on_interrupt(http::ServerControl control) {
    auto& target = interrupt_target();
    {
        std::lock_guard lock(target.mutex);
        target.control = std::move(control);
    }
    SetConsoleCtrlHandler(interrupt_handler, TRUE);
}

}  // namespace agente
