/*
 * Reads the certificate and private key that an import brings, either from a PKCS#12 file or from
 * a certificate file plus a PEM key file, and returns them as an ImportSource or as a failure
 * message. read_pkcs12 decodes the container, bounds its iteration counts, then asks for the
 * password, verifies the MAC and lets PKCS12_parse pick the key, its certificate and the others.
 * read_certificate_and_key decodes the certificate as DER or PEM and asks for a password only
 * through OpenSSL's PEM callback. Both accept only RSA keys, and both clear OpenSSL's error queue
 * after each call they judge.
 */
#include "main/import_source.hpp"

#include <climits>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include "main/import_iterations.hpp"
#include "utils/openssl_owners.hpp"

namespace agente::cli {
namespace {

constexpr const char* EXCESSIVE_ITERATIONS = "arquivo PKCS#12 com contagem de iterações excessiva";

using Bio = BioOwner;
void free_certificates(STACK_OF(X509) * certificates) {
    sk_X509_pop_free(certificates, X509_free);
}
using Pkcs12 = PointerOwner<PKCS12, PKCS12_free>;
using Certificates = PointerOwner<STACK_OF(X509), free_certificates>;

Bio memory_bio(std::span<const std::uint8_t> bytes) {
    // BIO_new_mem_buf takes an int length, so a larger input yields a null Bio, which callers
    // treat as unreadable input.
    if (bytes.size() > INT_MAX) return nullptr;
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Only RSA keys: the store signs challenges and digests with the legacy RSA provider, so a
// certificate with any other key would be listed but could sign nothing.
Result<void> check_key_kind(EVP_PKEY* key) {
    const int type = EVP_PKEY_get_base_id(key);
    if (type == EVP_PKEY_RSA) return {};
    const std::string kind = type == EVP_PKEY_EC ? "EC" : OBJ_nid2sn(type);
    return fail("chave privada do tipo " + kind +
                " não suportada: o agente assina apenas com chaves RSA");
}

std::string name_of(const X509* certificate) {
    std::string name = store::common_name(certificate);
    return name.empty() ? "(sem nome comum)" : name;
}

// Peeks without removing, so the caller must ask before ERR_clear_error; only a PKCS12 MAC failure
// counts as a wrong password.
bool mac_failed() {
    const unsigned long error = ERR_peek_last_error();
    return ERR_GET_LIB(error) == ERR_LIB_PKCS12 &&
           ERR_GET_REASON(error) == PKCS12_R_MAC_VERIFY_FAILURE;
}

// PKCS12_parse can succeed with no key or with no certificate matching it; both, and non-RSA keys,
// become failures here.
Result<ImportSource> checked(ImportSource source) {
    if (!source.key) return fail("o arquivo não contém chave privada");
    if (!source.certificate)
        return fail("nenhum certificado do arquivo corresponde à chave privada");
    if (auto kind = check_key_kind(source.key.get()); !kind) return fail(kind.error());
    return source;
}

}  // namespace

LegacyAlgorithms::LegacyAlgorithms()
    : default_(OSSL_PROVIDER_load(nullptr, "default")),
      legacy_(OSSL_PROVIDER_load(nullptr, "legacy")) {
    // A provider that fails to load leaves a null pointer and a queued error; clearing it keeps it
    // from being taken as the cause of a later failure.
    ERR_clear_error();
}

// Unloads in reverse order of loading, skipping any that failed to load.
LegacyAlgorithms::~LegacyAlgorithms() {
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
}

Result<ImportSource> read_pkcs12(std::span<const std::uint8_t> file,
                                 const PasswordSource& password) {
    const std::uint8_t* p = file.data();
    // d2i_PKCS12 takes a long length, so a file beyond LONG_MAX is treated as unparseable.
    Pkcs12 p12(file.size() > LONG_MAX ? nullptr
                                      : d2i_PKCS12(nullptr, &p, static_cast<long>(file.size())));
    ERR_clear_error();
    if (!p12) return fail("o arquivo não é um PKCS#12 (.pfx/.p12) legível: truncado ou corrompido");
    // Checked before the password is asked, so an excessive file is rejected without a prompt and
    // before any key derivation.
    if (!outer_iterations_within_bound(*p12)) return fail(EXCESSIVE_ITERATIONS);
    auto secret = password();
    if (!secret) return fail(secret.error());
    // The Wipe guard below cleanses this copy on every return path.
    const std::string pass(secret->view());  // PKCS12_parse wants a NUL-terminated text
    struct Wipe {
        const std::string& text;
        ~Wipe() { OPENSSL_cleanse(const_cast<char*>(text.data()), text.size()); }
    } wipe{pass};

    // The MAC is checked first so a wrong password is told apart from bad content; an empty
    // password gets a second try as absent (null, 0), which PKCS#12 derives differently from an
    // empty one.
    if (PKCS12_mac_present(p12.get()) &&
        !PKCS12_verify_mac(p12.get(), pass.c_str(), static_cast<int>(pass.size())) &&
        !(pass.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0))) {
        ERR_clear_error();
        return fail("senha incorreta");
    }
    // Runs only after the MAC accepted `pass`, since it decrypts the safes with it.
    if (!inner_iterations_within_bound(*p12, pass)) return fail(EXCESSIVE_ITERATIONS);
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    const bool parsed = PKCS12_parse(p12.get(), pass.c_str(), &key, &certificate, &others) == 1;
    // Ownership of the key, the certificate and the other certificates is taken at once, so each
    // is freed on the failure returns below.
    ImportSource source{store::Certificate(certificate), PrivateKey(key), {}};
    Certificates rest(others);
    if (!parsed) {
        // Must be read before the queue is cleared; any other error is reported as unreadable
        // content.
        const bool wrong_password = mac_failed();
        ERR_clear_error();
        if (wrong_password) return fail("senha incorreta");
        return fail(
            "o conteúdo do PKCS#12 não pôde ser lido: corrompido ou cifrado com um "
            "algoritmo não suportado");
    }
    ERR_clear_error();
    // `others` stays null when the file holds no further certificates; the `rest` test covers
    // that.
    for (int i = 0; rest && i < sk_X509_num(rest.get()); ++i) {
        source.skipped.push_back(name_of(sk_X509_value(rest.get(), i)));
    }
    return checked(std::move(source));
}

Result<ImportSource> read_certificate_and_key(std::span<const std::uint8_t> certificate_file,
                                              std::span<const std::uint8_t> key_file,
                                              const PasswordSource& password) {
    ImportSource source;
    // DER starts with the SEQUENCE tag 0x30, while PEM starts with text such as "-----BEGIN"
    // (0x2D), so the first byte picks the decoder.
    if (!certificate_file.empty() && certificate_file.front() == 0x30) {
        const std::uint8_t* p = certificate_file.data();
        source.certificate.reset(d2i_X509(nullptr, &p, static_cast<long>(certificate_file.size())));
    } else if (Bio bio = memory_bio(certificate_file)) {
        source.certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    }
    ERR_clear_error();
    if (!source.certificate)
        return fail("o arquivo do certificado não contém um certificado PEM ou DER");

    // The password is asked for only when the key is encrypted; a key that does not decode
    // once it was asked for is taken as a wrong password.
    struct Asked {
        const PasswordSource& source;
        bool asked = false;
        std::string error;
    } asked{password};
    // Returns the number of bytes written into `buffer`, or -1 to make OpenSSL give up.
    auto callback = [](char* buffer, int size, int, void* data) -> int {
        auto* asked = static_cast<Asked*>(data);
        asked->asked = true;
        auto secret = asked->source();
        if (!secret) {
            asked->error = secret.error();
            return -1;
        }
        // A password longer than OpenSSL's buffer fails instead of being cut short.
        if (secret->size() > static_cast<std::size_t>(size)) return -1;
        std::copy(secret->view().begin(), secret->view().end(), buffer);
        return static_cast<int>(secret->size());
    };
    if (Bio bio = memory_bio(key_file)) {
        source.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, callback, &asked));
    }
    ERR_clear_error();
    // An error from the PasswordSource itself is reported before any decode failure.
    if (!asked.error.empty()) return fail(asked.error);
    if (!source.key) {
        return fail(asked.asked ? "senha incorreta para a chave privada"
                                : "o arquivo da chave não contém uma chave privada PEM legível");
    }
    if (auto kind = check_key_kind(source.key.get()); !kind) return fail(kind.error());
    // Compares the certificate's public key with the private key.
    const bool matches = X509_check_private_key(source.certificate.get(), source.key.get()) == 1;
    ERR_clear_error();
    if (!matches) return fail("a chave privada não corresponde ao certificado");
    return source;
}

}  // namespace agente::cli
