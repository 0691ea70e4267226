#pragma once

// The detached PKCS #7 signedData a key makes over a document digest.
#include "assinatura/keys/signing_key.hpp"
#include "assinatura/pdf/signature_format.hpp"

namespace agente::keys {

// The container signer for `key`: the key signs the document digest (or, with signed attributes,
// the digest of their DER SET OF), and the container carries the key's certificate and the chain
// it knows. The key must outlive the signer. Failures: "Erro ao assinar: " + the reason, or the
// key's own text.
AttributeSigner container_signer(SigningKey& key);

}  // namespace agente::keys
