#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "assinatura/keys/signing_key.hpp"
#include "assinatura/token/module_registry.hpp"
#include "utils/result.hpp"
#include "utils/stamp_request.hpp"

namespace agente {

// The whole /sign_pdf run: finds the PKCS#11 module (loaded and kept in `modules` on first use),
// loads the PDF given as Base64 text, walks the tokens for the certificate whose serial matches
// `serial` and its private key (same CKA_ID), and signs the document with them. When no token
// holds the serial (no module, no token, no such certificate), the store's certificate and key
// sign instead; when the store has none either, the token run's text is the answer. A certificate
// expired, not yet valid or whose key usage rules signatures out is refused before its key is
// used. Returns the signed PDF as Base64 text, or the failure text. Traces each step on standard
// error. Runs never overlap: a second call waits for the one in progress, since a PKCS#11 module's
// state is process-wide. `pdf_base64` is taken by value so the run can free it once decoded.
// `format` is the request's `formato` (absent: PKCS #7); an unknown one is refused before anything
// else is done. `stamp` is the request's `carimbo`: the signature is drawn on the page it asks for,
// a stamp that cannot be placed being refused before any key is used. Without a configured
// `token_pin`, the PIN is asked in a dialog that names `origin`, the page that asks (none: a local
// program).
Result<std::string> sign_pdf_with_token(ModuleRegistry& modules, const std::string& serial,
                                        std::string pdf_base64,
                                        const std::optional<std::string>& format = std::nullopt,
                                        const std::optional<StampRequest>& stamp = std::nullopt,
                                        const std::optional<std::string>& origin = std::nullopt);

// The same run with modules of its own, finalised and unloaded before it returns.
Result<std::string> sign_pdf_with_token(const std::string& serial, std::string pdf_base64,
                                        const std::optional<std::string>& format = std::nullopt,
                                        const std::optional<StampRequest>& stamp = std::nullopt,
                                        const std::optional<std::string>& origin = std::nullopt);

// The token run's answer when no token holds the serial: no module qualifies, no token, or no
// certificate with that serial; `text` is what the run would answer.
struct NotOnAnyToken {
    std::string text;
};
using TokenSearch = std::variant<NotOnAnyToken, Result<void>>;
using TokenKeyUse = std::function<Result<void>(keys::SigningKey& key)>;

// The key of the token certificate whose serial matches `serial`, found and logged in to as the
// token run does (its modules, settings PIN and lockout guard, under its process-wide lock),
// handed to `use` while the session is open. Its result ends the search; NotOnAnyToken when no
// token holds the serial.
TokenSearch use_token_key(ModuleRegistry& modules, const std::string& serial,
                          const TokenKeyUse& use);

// The same run for a document in a file, signed or not, which gets an incremental update: the
// file is read as needed, never whole, and becomes the signed document where it is.
Result<void> sign_pdf_file_with_token(ModuleRegistry& modules, const std::string& serial,
                                      const std::filesystem::path& pdf,
                                      const std::optional<std::string>& format = std::nullopt,
                                      const std::optional<std::string>& origin = std::nullopt);

}  // namespace agente
