#include "settings/protected_pin.hpp"

namespace agente::settings {

// Off Windows the settings file's permissions protect the PIN: it is stored as it is.
Result<std::string> protect_token_pin(std::string_view pin) {
    return std::string(pin);
}

Result<SecretText> unprotect_token_pin(std::string_view stored) {
    return SecretText(stored);
}

}  // namespace agente::settings
