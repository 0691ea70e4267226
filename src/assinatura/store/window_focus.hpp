#pragma once

// The user's window kept in front while a key provider may show its PIN or consent dialog: the
// agent has no window of its own, and a dialog behind the browser would leave the user waiting.
#include "platform/windows.hpp"

namespace agente::store {

// Brings the user's foreground window to the top (or, without one, takes the desktop) and
// returns it. Failures of these calls change nothing for the operation.
HWND remember_window();

// Makes `window` the foreground window again, just before a provider call that may show a dialog.
void bring_forward(HWND window);

}  // namespace agente::store
