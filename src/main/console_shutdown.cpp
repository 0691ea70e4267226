#include "main/console_shutdown.hpp"

#include <mutex>

#include "main/lifecycle.hpp"

namespace agente {
namespace {

// The one place the handler finds the registration. Never destroyed: the console's thread may
// call the handler while the process ends.
struct Registered {
    std::mutex mutex;
    ConsoleShutdown* shutdown = nullptr;
};

Registered& registered() {
    static Registered* slot = new Registered;
    return *slot;
}

}  // namespace

ConsoleShutdown::ConsoleShutdown(ShutdownSender sender) : sender_(std::move(sender)) {
    {
        std::lock_guard lock(registered().mutex);
        registered().shutdown = this;
    }
    SetConsoleCtrlHandler(console_shutdown_handler, TRUE);  // a failure is ignored
}

ConsoleShutdown::~ConsoleShutdown() {
    SetConsoleCtrlHandler(console_shutdown_handler, FALSE);
    std::lock_guard lock(registered().mutex);
    registered().shutdown = nullptr;
}

void ConsoleShutdown::stop_on_interrupt(http::ServerControl control) {
    std::lock_guard lock(registered().mutex);
    control_ = std::move(control);
}

// Called with the registration's lock held.
BOOL ConsoleShutdown::handle(DWORD ctrl_type) {
    if (ctrl_type == CTRL_C_EVENT) {
        if (!control_) return FALSE;
        control_->stop(false);
        return TRUE;
    }
    if (ctrl_type != CTRL_LOGOFF_EVENT && ctrl_type != CTRL_SHUTDOWN_EVENT) return FALSE;
    lifecycle("Sistema está desligando...\n");
    sender_.send();  // a closed channel is fine
    return TRUE;
}

BOOL WINAPI console_shutdown_handler(DWORD ctrl_type) {
    std::lock_guard lock(registered().mutex);
    return registered().shutdown ? registered().shutdown->handle(ctrl_type) : FALSE;
}

}  // namespace agente
