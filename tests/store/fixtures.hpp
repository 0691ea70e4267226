#pragma once

// Certificates, keys and a temporary "MY" store folder, made with OpenSSL at test time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "environment.hpp"
#include "temp_dir.hpp"

namespace agente::testing::store {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// Keys are made once per process and shared: generating RSA keys is slow.
Key rsa2048();
Key rsa2048_other();
Key rsa1024();
Key ec_p256();

struct CertSpec {
    std::string common_name = "FULANO DE TAL:12345678901";
    bool with_common_name = true;
    std::string serial_hex = "1";               // BN_hex2bn form; "-" for a negative serial
    std::string not_after = "20491231235959Z";  // GeneralizedTime; fractions allowed
    Key key;                                    // subject key; rsa2048() when empty
    std::string not_before;                     // GeneralizedTime; an hour ago when empty
    std::string key_usage;  // the extension's bits as OpenSSL's configuration names them; none
    bool ca = false;        // basicConstraints CA:TRUE
    Cert issuer;            // with issuer_key; the fixed test CA when empty
    Key issuer_key;
};

// A certificate issued by a fixed test CA (or by `spec.issuer`).
Cert make_certificate(const CertSpec& spec);
// The fixed test CA's self-signed certificate.
Cert test_ca_certificate();
std::vector<std::uint8_t> der_of(const X509* certificate);
std::string pem_of(const X509* certificate);

enum class KeyFormat { pkcs8, traditional };
std::string key_pem(EVP_PKEY* key, KeyFormat format = KeyFormat::pkcs8);

// A temporary XDG_DATA_HOME with an empty (not yet created) MY store folder; restored and
// removed on destruction.
class TempStore {
  public:
    TempStore();
    ~TempStore();
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    const std::filesystem::path& directory() const { return my_; }
    void create_directory() const;
    // NAME.cer (DER unless pem) and, when a key is given, NAME.key with mode 0600.
    void add(const std::string& name, const X509* certificate, EVP_PKEY* key = nullptr,
             bool pem = false) const;
    void write(const std::string& file, const std::string& bytes, unsigned mode = 0600) const;
    void write(const std::string& file, const std::vector<std::uint8_t>& bytes,
               unsigned mode = 0600) const;

  private:
    agente::testing::TempDir root_{"agente-store"};
    std::filesystem::path my_;
    agente::testing::ScopedEnvironment data_home_;
};

// RSASSA-PKCS1-v1_5 SHA-256 verification of `signature` (big-endian) over `digest`, by OpenSSL.
bool verify_digest(const X509* certificate, const std::vector<std::uint8_t>& digest,
                   const std::vector<std::uint8_t>& signature);
std::vector<std::uint8_t> sha256(const std::string& data);
std::vector<std::uint8_t> decode_base64(const std::string& text);  // OpenSSL's decoder
Cert parse_der(const std::vector<std::uint8_t>& der);

}  // namespace agente::testing::store
