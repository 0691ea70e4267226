#pragma once

// The dialogs the agent shows the user, and nothing else: "confirm this text" and "type the PIN
// for this text". Off Windows they are shown by the desktop's pinentry program, run as a separate
// process for each dialog, so the agent itself loads no toolkit; on Windows by the system.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "utils/secret_text.hpp"

namespace agente::ui {

// How a dialog ended.
enum class Answer {
    accepted,     // the user pressed the accepting button
    refused,      // the user pressed the refusing button
    dismissed,    // closed, cancelled or not answered in time: the user decided nothing
    unavailable,  // no dialog could be shown
};

// Where dialogs are shown and how long the user has to answer. `program` is the pinentry
// program off Windows (unused there).
struct DialogSettings {
    std::string program;
    std::chrono::milliseconds timeout{60'000};
};

// A question with two answers. Texts are UTF-8; line feeds in the description start new lines.
struct Confirmation {
    std::string title;
    std::string description;
    std::string accept_label;
    std::string refuse_label;
    std::string dismiss_label;  // the button that closes without deciding
};

// A request for a secret.
struct PinQuestion {
    std::string title;
    std::string description;
    std::string prompt;
};

struct PinAnswer {
    Answer answer = Answer::unavailable;
    SecretText pin;  // set when accepted
};

Answer confirm(const DialogSettings& settings, const Confirmation& confirmation);
PinAnswer ask_pin(const DialogSettings& settings, const PinQuestion& question);

// The program that shows dialogs: `configured` when it names an executable file (a relative name
// is looked up on PATH), otherwise "pinentry" on PATH; nothing when none is found. On Windows,
// where the system shows them, a name for the start line.
std::optional<std::string> find_dialog_program(std::string_view configured);

// Whether a dialog can reach the user's screen at all: a display is set (DISPLAY or
// WAYLAND_DISPLAY) off Windows; on Windows, the process runs in the interactive window station.
bool display_available();

}  // namespace agente::ui
