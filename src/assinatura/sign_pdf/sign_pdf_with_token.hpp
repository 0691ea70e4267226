#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "assinatura/token/module_registry.hpp"
#include "utils/result.hpp"

namespace agente {

// The whole /sign_pdf run: finds the PKCS#11 module (loaded and kept in `modules` on first use),
// loads the PDF given as Base64 text, walks the tokens for the certificate whose serial matches
// `serial` and its private key (same CKA_ID), and signs the document with them. Returns the signed
// PDF as Base64 text, or the failure text. Traces each step on standard error. Runs never overlap:
// a second call waits for the one in progress, since a PKCS#11 module's state is process-wide.
// `pdf_base64` is taken by value so the run can free it once decoded. `format` is the request's
// `formato` (absent: PKCS #7); an unknown one is refused before anything else is done.
Result<std::string> sign_pdf_with_token(ModuleRegistry& modules, const std::string& serial,
                                        std::string pdf_base64,
                                        const std::optional<std::string>& format = std::nullopt);

// The same run with modules of its own, finalised and unloaded before it returns.
Result<std::string> sign_pdf_with_token(const std::string& serial, std::string pdf_base64,
                                        const std::optional<std::string>& format = std::nullopt);

// The same run for a document in a file, signed or not, which gets an incremental update: the
// file is read as needed, never whole, and becomes the signed document where it is.
Result<void> sign_pdf_file_with_token(ModuleRegistry& modules, const std::string& serial,
                                      const std::filesystem::path& pdf,
                                      const std::optional<std::string>& format = std::nullopt);

}  // namespace agente
