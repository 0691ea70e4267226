/*
 * remember_window picks and raises the user's window, and bring_forward raises it again before
 * each provider call.
 */
#include "assinatura/store/window_focus.hpp"

namespace agente::store {

HWND remember_window() {
    if (HWND window = GetForegroundWindow()) {
        SetForegroundWindow(window);
        // Setting topmost and then not topmost lifts the window to the top without keeping it
        // pinned.
        SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        return window;
    }
    return GetDesktopWindow();
}

void bring_forward(HWND window) {
    SetForegroundWindow(window);
    BringWindowToTop(window);
}

}  // namespace agente::store
