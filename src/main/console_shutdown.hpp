#pragma once

// The agent's answer to console control events. Logoff and shutdown stop the server gracefully,
// through the shutdown channel; Ctrl+C stops it at once, without the graceful wait.
#include <optional>

#include "http/server.hpp"
#include "main/shutdown_channel.hpp"
#include "platform/windows.hpp"

namespace agente {

// The console control handler: passes the event to the registered ConsoleShutdown, if any. The
// Windows session-end window calls it too, with the logoff and shutdown events.
BOOL WINAPI console_shutdown_handler(DWORD ctrl_type);

// Owned by `main`: registers console_shutdown_handler on construction and unregisters it on
// destruction. There is one at a time; the handler, a plain function as the console needs, finds
// it through the one place the registration writes.
class ConsoleShutdown {
  public:
    explicit ConsoleShutdown(ShutdownSender sender);
    ConsoleShutdown(const ConsoleShutdown&) = delete;
    ConsoleShutdown& operator=(const ConsoleShutdown&) = delete;
    ~ConsoleShutdown();

    // From here on Ctrl+C stops the server at once and is handled; before, it ends the process.
    void stop_on_interrupt(http::ServerControl control);

  private:
    friend BOOL WINAPI console_shutdown_handler(DWORD ctrl_type);
    BOOL handle(DWORD ctrl_type);

    ShutdownSender sender_;
    std::optional<http::ServerControl> control_;
};

}  // namespace agente
