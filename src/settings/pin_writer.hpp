#pragma once

#include <string_view>

#include "utils/result.hpp"

namespace agente::settings {

// Stores `pin` as the settings file's `token_pin` (protected with DPAPI on Windows), replacing
// the setting where it stands and keeping every other line; creates the file, readable by its
// owner only, when missing. The file is replaced whole (replace_settings_file), never written in
// place. A PIN with blanks at either end is refused ("PIN com espaços no início ou no fim"), and
// so is a file that is there but cannot be read (its other lines would be lost).
Result<void> write_token_pin_setting(std::string_view pin);

}  // namespace agente::settings
