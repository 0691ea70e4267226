#pragma once

#include <string>

namespace agente {

// The thread's last Windows error as "message (0xHHHHHHHH)", or the code alone: the system's
// text on Windows, the stand-in's message table elsewhere.
std::string windows_error_text();

}  // namespace agente
