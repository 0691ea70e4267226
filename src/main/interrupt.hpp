#pragma once

#include "http/server.hpp"

namespace agente {

// Registers the runtime's console-interrupt handler (after console_control_handler, so it is
// asked first): Ctrl+C stops the server at once, without the graceful wait, and is handled.
void stop_server_on_interrupt(http::ServerControl control);

}  // namespace agente
