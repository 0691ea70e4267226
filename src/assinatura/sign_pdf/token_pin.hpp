#pragma once

// The `token_pin` setting as the signing runs use it: kept once read until the file changes, and
// the login that guards the card against being blocked.
#include <optional>
#include <string_view>

#include "assinatura/token/token_session.hpp"
#include "settings/settings.hpp"
#include "utils/result.hpp"
#include "utils/secret_text.hpp"

namespace agente {

// A run's own copy of the `token_pin` setting of `settings`, or std::nullopt when it is not set.
// The PIN is kept once read (on Windows, unprotected once) and taken again whenever the file has
// changed since; a file that group or others can access is refused with a text that says so and
// gives the fix. Texts for the page name the file only as "o arquivo de configuração do agente";
// its path goes to the trace. The copy wipes itself when the run drops it.
using TokenPin = std::optional<SecretText>;
Result<TokenPin> token_pin_copy(const settings::Settings& settings);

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

}  // namespace agente
