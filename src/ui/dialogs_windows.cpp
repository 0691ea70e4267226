// The dialogs on Windows. Not built yet: no dialog can be shown, which refuses what needs one.
#include "ui/dialogs.hpp"

namespace agente::ui {

Answer confirm(const DialogSettings&, const Confirmation&) {
    return Answer::unavailable;
}

PinAnswer ask_pin(const DialogSettings&, const PinQuestion&) {
    return {};
}

std::optional<std::string> find_dialog_program(std::string_view) {
    return std::string();
}

bool display_available() {
    return false;
}

}  // namespace agente::ui
