#pragma once

// The token PIN typed by the user in a dialog, when no `token_pin` is configured: the dialog
// names who asks, the certificate and the token, and warns when the card is close to blocking.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assinatura/token/pkcs11.hpp"
#include "assinatura/token/token_session.hpp"
#include "ui/dialogs.hpp"
#include "utils/result.hpp"

namespace agente {

inline constexpr std::string_view PIN_CANCELLED_TEXT = "Operação cancelada pelo usuário";
inline constexpr std::string_view PIN_NO_DIALOG_TEXT =
    "Não foi possível pedir o PIN do token ao usuário";
inline constexpr std::string_view PIN_BECAME_FINAL_TRY_TEXT =
    "O token passou a aceitar só mais uma tentativa de PIN enquanto a janela estava aberta; o PIN "
    "digitado não foi usado. Repita a operação para ver o aviso";
inline constexpr std::string_view FINAL_TRY_WARNING =
    "Atenção: última tentativa antes do bloqueio do cartão";
inline constexpr std::string_view COUNT_LOW_WARNING =
    "Atenção: um PIN errado já foi digitado neste token; restam poucas tentativas antes do "
    "bloqueio do cartão.";

// Shows the PIN dialog; the run gives ui::ask_pin with the settings' program and time.
using PinAsker = std::function<ui::PinAnswer(const ui::PinQuestion&)>;

// What the dialog names: the page's origin exactly as its request sent it (none for a local
// program), the holder of the certificate found on the token and the token itself.
struct PinRequester {
    std::optional<std::string> origin;
    std::string holder;
};

// The holder name a certificate shows: the name before the ':' of its common name
// ("NOME:DIGITOS"), as the listing shows it, or the whole common name.
std::string certificate_holder(std::span<const std::uint8_t> der);
// The token's label, without the blanks that pad it.
std::string token_label(const CK_TOKEN_INFO& info);

ui::PinQuestion pin_question(const PinRequester& requester, std::string_view label, CK_FLAGS flags);

// Logs the session in with a PIN the user types. A blocked PIN is never tried and no dialog is
// shown for it; the last try is spent only when the dialog warned of it. A PIN the token refuses
// ends with the token's text: the dialog is shown once per call. The PIN lives in wiped memory
// and goes nowhere but C_Login.
Result<void> login_with_typed_pin(TokenSession& session, const PinRequester& requester,
                                  const PinAsker& ask);

}  // namespace agente
