/*
 * Builds the PIN dialog's text and logs a token session in with the PIN the user types. Names from
 * the certificate and the token are cut at a NUL, trimmed of padding spaces and have control
 * characters replaced before they reach the dialog. login_with_typed_pin reads the token's flags
 * before and after the dialog. A locked PIN is never asked for, and a last try the dialog did not
 * warn of is never spent.
 */
#include "assinatura/sign_pdf/pin_dialog.hpp"

#include <algorithm>
#include <climits>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "assinatura/sign_pdf/token_pin.hpp"
#include "assinatura/token/token_operations.hpp"
#include "utils/certificate_description.hpp"
#include "utils/openssl_owners.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

// Text from a token or a certificate, on one line: it cannot add lines of its own to the dialog.
std::string one_line(std::string_view text) {
    std::string out(text);
    std::ranges::replace_if(
        out, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
    return out;
}

std::string trimmed(std::string_view text) {
    // Only spaces are trimmed: "  ANA  " gives "ANA", and a text of spaces alone gives an empty
    // string.
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// The subject's common name as UTF-8, empty when there is none.
std::string common_name(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    // A certificate that fails to parse leaves the owner empty; each step below then yields null
    // or -1, so the result is empty.
    X509Owner certificate(
        d2i_X509(nullptr, &cursor, static_cast<long>(std::min<std::size_t>(der.size(), INT_MAX))));
    const X509_NAME* subject = certificate ? X509_get_subject_name(certificate.get()) : nullptr;
    // Starting from -1 searches from the first entry, so the first common name is the one used
    // when there are several.
    const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    unsigned char* utf8 = nullptr;
    const int length =
        index < 0 ? -1
                  : ASN1_STRING_to_UTF8(
                        &utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    // Errors a failed parse or conversion left on OpenSSL's queue are dropped here, whether or not
    // a name was found.
    ERR_clear_error();
    if (length < 0) return {};
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    // An embedded NUL ends the name, e.g. "ANA\0X" gives "ANA".
    return text.substr(0, text.find('\0'));
}

}  // namespace

std::string certificate_holder(std::span<const std::uint8_t> der) {
    const std::string name = common_name(der);
    // A name with ':' goes through the store listing's formatter, so the dialog names the holder
    // as the listing does.
    if (name.find(':') == std::string::npos) return one_line(trimmed(name));
    return one_line(describe_store_certificate(StoreCertificate{.common_name = name}).nome);
}

std::string token_label(const CK_TOKEN_INFO& info) {
    // PKCS#11 gives the label as a fixed 32-byte, blank-padded field with no terminator, so its
    // length is the field's size; a NUL inside still ends it.
    std::string_view label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    label = label.substr(0, label.find('\0'));
    return one_line(trimmed(label));
}

ui::PinQuestion pin_question(const PinRequester& requester, std::string_view label,
                             CK_FLAGS flags) {
    ui::PinQuestion question;
    question.title = "Agente PKI: PIN do token";
    std::string& text = question.description;
    // A missing origin reads as a local program; an empty holder or label reads "(sem nome)".
    text = "Pedido de assinatura feito por " +
           (requester.origin ? *requester.origin : std::string("um programa local")) +
           ".\n\nCertificado: " +
           (requester.holder.empty() ? std::string("(sem nome)") : requester.holder) +
           "\nToken: " + (label.empty() ? std::string("(sem nome)") : std::string(label));
    // When both flags are set, only the final-try warning is shown.
    if (flags & CKF_USER_PIN_FINAL_TRY)
        text += "\n\n" + std::string(FINAL_TRY_WARNING);
    else if (flags & CKF_USER_PIN_COUNT_LOW)
        text += "\n\n" + std::string(COUNT_LOW_WARNING);
    text += "\n\nDigite o PIN do token para assinar; cancelar não assina nada.";
    question.prompt = "PIN:";
    return question;
}

Result<void> login_with_typed_pin(TokenSession& session, const PinRequester& requester,
                                  const PinAsker& ask) {
    auto before = read_token_info(*session.module(), session.slot());
    if (!before) return fail(std::move(before.error()));
    // A blocked card takes no PIN at all: the user is not asked for one.
    if (before->flags & CKF_USER_PIN_LOCKED) return fail(std::string(PIN_LOCKED_TEXT));
    // Kept so the check after the dialog can tell whether this dialog already warned of the last
    // try.
    const bool warned_of_final_try = (before->flags & CKF_USER_PIN_FINAL_TRY) != 0;

    trace("Pedindo o PIN do token ao usuário");
    ui::PinAnswer answer = ask(pin_question(requester, token_label(*before), before->flags));
    // "unavailable" means no dialog could be shown, which is reported apart from a cancel.
    if (answer.answer == ui::Answer::unavailable) return fail(std::string(PIN_NO_DIALOG_TEXT));
    // An empty PIN is no PIN: it would only spend one of the card's tries.
    if (answer.answer != ui::Answer::accepted || answer.pin.size() == 0)
        return fail(std::string(PIN_CANCELLED_TEXT));

    // The card may have changed while the user typed (another program's wrong try).
    auto after = read_token_info(*session.module(), session.slot());
    if (!after) return fail(std::move(after.error()));
    // The flags are read again because the PIN state may have changed while the dialog was open.
    if (after->flags & CKF_USER_PIN_LOCKED) return fail(std::string(PIN_LOCKED_TEXT));
    // A last try that appeared after the dialog opened was never warned of, so the typed PIN is
    // dropped unused.
    if ((after->flags & CKF_USER_PIN_FINAL_TRY) && !warned_of_final_try)
        return fail(std::string(PIN_BECAME_FINAL_TRY_TEXT));
    // A PIN the token refuses ends the call with the token's error; the dialog is not shown again.
    return login_token_user(session, answer.pin.view());
}

}  // namespace agente
