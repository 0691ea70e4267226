#pragma once

// What the agent's process does differently on Windows.
#ifdef _WIN32
#include "platform/windows.hpp"

namespace agente {

// Standard streams in binary mode (a line ends in a line feed alone) and standard error unbuffered,
// so that a trace line reaches a redirected file at once.
void prepare_standard_streams();

// A GUI-subsystem program starts without a console, so the command-line tools would print nothing
// where the user typed them. Attaches to the console of the process that started this one, when
// it has one, and connects to it the standard streams that are not already redirected (a pipe or
// a file given by the caller stays as it is). Call before prepare_standard_streams.
void attach_parent_console();

// The class name of the session-end window, so that tests and tools can find it.
inline constexpr const wchar_t* SESSION_END_WINDOW_CLASS = L"AgentePkiSessionEnd";

// A GUI process receives no console control events: logoff and shutdown arrive as
// WM_QUERYENDSESSION and WM_ENDSESSION on its top-level windows. Creates a hidden top-level window,
// on a thread of its own, whose WM_ENDSESSION calls `handler` with CTRL_LOGOFF_EVENT or
// CTRL_SHUTDOWN_EVENT, as the console would, and then holds the session's end until the process has
// stopped. Fails quietly: the agent then runs as before, without that path.
void start_session_end_window(PHANDLER_ROUTINE handler);

}  // namespace agente
#endif
