#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assinatura/token/secret_text.hpp"
#include "assinatura/token/token_session.hpp"
#include "utils/result.hpp"

namespace agente {

// The user's settings file: $XDG_CONFIG_HOME/agente-pki/agente-pki.conf (default
// ~/.config/agente-pki/agente-pki.conf), lines "key = value", '#' comments.
std::string settings_file_path();

// The `pkcs11_module` lines of the settings file, in order (empty when none or no file).
std::vector<std::string> configured_pkcs11_modules();

// A run's own copy of the `token_pin` setting, or std::nullopt when it is not set. The setting is
// read once per process; a file that group or others can access is refused with a text naming
// the file and the fix. The copy wipes itself when the run drops it.
using TokenPin = std::optional<SecretText>;
Result<TokenPin> token_pin_copy();

// Stores `pin` as the settings file's `token_pin` (protected with DPAPI on Windows), replacing the
// setting where it stands and keeping every other line; creates the file, readable by its owner
// only, when missing. Forgets the PIN read so far.
Result<void> write_token_pin_setting(std::string_view pin);

// Logs the session in with the run's PIN copy. Without a PIN, a token with its own PIN pad
// (CKF_PROTECTED_AUTHENTICATION_PATH) is logged in with no PIN; any other token fails with
// "PIN do token não configurado: defina token_pin em " + the settings file's path.
Result<void> login_with_token_pin(TokenSession& session, const TokenPin& pin);

namespace testing {
// Forgets the setting read so far, so that a test can read a new settings file.
void reset_token_pin_setting();
}  // namespace testing

}  // namespace agente
