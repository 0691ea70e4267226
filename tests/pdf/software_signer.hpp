#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "assinatura/pdf/signature_embedding.hpp"
#include "assinatura/pdf/signature_format.hpp"

namespace agente::testing::pdf {

// An RSA-2048 key and self-signed certificate made with OpenSSL, and a container signer that
// builds what a token would: RSA PKCS#1 v1.5 over the DigestInfo, in a detached CMS SignedData
// with no signed attributes.
class SoftwareSigner {
  public:
    explicit SoftwareSigner(const char* common_name = "Teste PDF", long serial = 0x1234);
    agente::ContainerSigner signer() const;
    // A signer in `format`: the signed attributes the agent builds, signed with this key, in the
    // agent's own container (as a token run makes it).
    agente::ContainerSigner signer(const agente::SignatureFormat& format) const;
    std::vector<std::uint8_t> certificate_der() const;
    // The key and certificate as PEM files, for tools that sign with the same pair.
    void write_pem(const std::string& key_path, const std::string& cert_path) const;

  private:
    std::shared_ptr<EVP_PKEY> key_;
    std::shared_ptr<X509> certificate_;
};

}  // namespace agente::testing::pdf
