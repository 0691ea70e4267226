#pragma once

// Reading what an import brings: a PKCS#12 file, or a certificate with a separate key file.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "assinatura/store/certificate_fields.hpp"
#include "utils/openssl_owners.hpp"
#include "utils/result.hpp"
#include "utils/secret_text.hpp"

namespace agente::cli {

using PrivateKey = KeyOwner;

// Files exported by Windows and by older tools protect the certificates with RC2 or 3DES, which
// OpenSSL 3 keeps in its legacy provider. This loads it (with the default one, which an explicit
// load would otherwise displace) for its lifetime, best effort: without it such files fail as
// unreadable. Everything read and written with OpenSSL during an import happens within it.
class LegacyAlgorithms {
  public:
    LegacyAlgorithms();
    ~LegacyAlgorithms();
    LegacyAlgorithms(const LegacyAlgorithms&) = delete;
    LegacyAlgorithms& operator=(const LegacyAlgorithms&) = delete;

  private:
    OSSL_PROVIDER* default_;
    OSSL_PROVIDER* legacy_;
};

// A certificate with its private key, checked to match and of a kind the store signs with.
struct ImportSource {
    store::Certificate certificate;
    PrivateKey key;
    std::vector<std::string> skipped;  // common names of other certificates of the file
};

// Asked for the password only when the input turns out to need one.
using PasswordSource = std::function<Result<SecretText>()>;

// A PKCS#12 file (.pfx, .p12): the private key and the certificate that matches it; the file's
// other certificates (the issuers, as a rule) are named in `skipped`.
Result<ImportSource> read_pkcs12(std::span<const std::uint8_t> file,
                                 const PasswordSource& password);

// A certificate (PEM or DER) and its private key (PEM: PKCS#8, encrypted PKCS#8 or traditional).
Result<ImportSource> read_certificate_and_key(std::span<const std::uint8_t> certificate_file,
                                              std::span<const std::uint8_t> key_file,
                                              const PasswordSource& password);

}  // namespace agente::cli
