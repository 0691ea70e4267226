#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assinatura/token/token_session.hpp"
#include "utils/result.hpp"
#include "utils/secret_text.hpp"

namespace agente {

// The user's settings file: $XDG_CONFIG_HOME/agente-pki/agente-pki.conf (default
// ~/.config/agente-pki/agente-pki.conf), lines "key = value", '#' comments.
std::string settings_file_path();

// The settings file's size and modification time: when either differs, the file has changed (a
// missing file has an empty stamp).
struct SettingsFileStamp {
    bool exists = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    bool operator==(const SettingsFileStamp&) const = default;
};
SettingsFileStamp settings_file_stamp();

// The `pkcs11_module` lines of the settings file, in order (empty when none or no file).
std::vector<std::string> configured_pkcs11_modules();

// The `icp_brasil_policy` setting (the last line wins), or std::nullopt when absent or empty.
std::optional<std::string> configured_icp_brasil_policy();

// The values of the `allowed_origin` lines, in order (empty when none or no file): the origins
// of the pages the user allows to call the agent.
std::vector<std::string> configured_allowed_origins();

// A run's own copy of the `token_pin` setting, or std::nullopt when it is not set. The setting is
// read on first use and again whenever the file has changed since; a file that group or others
// can access is refused with a text that says so and gives the fix. Texts for the page name the
// file only as "o arquivo de configuração do agente"; its path goes to the trace. The copy wipes
// itself when the run drops it.
using TokenPin = std::optional<SecretText>;
Result<TokenPin> token_pin_copy();

// Stores `pin` as the settings file's `token_pin` (protected with DPAPI on Windows), replacing the
// setting where it stands and keeping every other line; creates the file, readable by its owner
// only, when missing. Forgets the PIN read so far.
Result<void> write_token_pin_setting(std::string_view pin);

inline constexpr std::string_view PIN_REFUSED_TEXT =
    "PIN do token recusado; corrija token_pin no arquivo de configuração do agente";
inline constexpr std::string_view PIN_LOCKED_TEXT =
    "PIN do token bloqueado; o agente não tenta o login. O desbloqueio é feito com quem emitiu o "
    "token ou cartão";
inline constexpr std::string_view PIN_FINAL_TRY_TEXT =
    "Resta só uma tentativa de PIN no token; o agente não a usa com o token_pin configurado. "
    "Confira o PIN no programa do fabricante do token";

// Logs the session in with the run's PIN copy, guarding the card against being blocked:
// - once a token has refused the configured PIN (CKR_PIN_INCORRECT, CKR_PIN_LEN_RANGE,
//   CKR_PIN_LOCKED), that refusal's text is returned the first time and PIN_REFUSED_TEXT without
//   any login afterwards, until the settings file changes;
// - a token whose flags say the PIN is blocked or has one try left is not logged in
//   (PIN_LOCKED_TEXT, PIN_FINAL_TRY_TEXT).
// Without a PIN, a token with its own PIN pad (CKF_PROTECTED_AUTHENTICATION_PATH) is logged in
// with no PIN; any other token fails with
// "PIN do token não configurado: defina token_pin no arquivo de configuração do agente".
Result<void> login_with_token_pin(TokenSession& session, const TokenPin& pin);

namespace testing {
// Forgets the setting read so far, so that a test can read a new settings file.
void reset_token_pin_setting();
}  // namespace testing

}  // namespace agente
