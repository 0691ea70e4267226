#pragma once

// The settings that govern site consent, from the user's settings file.
#include <chrono>
#include <string>
#include <vector>

namespace agente {

struct ConsentSettings {
    // `site_consent`: ask, off, or unset (ask when a dialog can reach the user's screen).
    enum class Mode { automatic, ask, off } mode = Mode::automatic;
    std::chrono::seconds timeout{60};          // `consent_timeout_seconds`
    std::string dialog_program;                // `pinentry_program`
    std::vector<std::string> allowed_origins;  // `allowed_origin`, as normalize_origin gives them
};

inline constexpr std::chrono::seconds MAX_CONSENT_TIMEOUT{3600};

// Reads the consent keys of the settings file (defaults when it is missing).
ConsentSettings read_consent_settings();

}  // namespace agente
