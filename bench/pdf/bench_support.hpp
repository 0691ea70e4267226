#pragma once

#include <cstddef>
#include <string>

#include "assinatura/pdf/signature_embedding.hpp"

namespace agente::bench::pdf {

// A one-page PDF of about `size` bytes: a text page and an uncompressed image of noise.
std::string make_pdf(std::size_t size);
// A PDF of about `size` bytes made of many small objects (pages, each with its own content
// stream), as a long manual is: what costs a parser, where make_pdf's one large stream does not.
std::string make_many_object_pdf(std::size_t size);

// An RSA-2048 key made now and a self-signed certificate; the signer makes the detached CMS
// container a token would (PKCS#1 v1.5 over the DigestInfo, no signed attributes).
agente::ContainerSigner make_openssl_signer(const std::string& key_pem_path = "",
                                            const std::string& cert_pem_path = "");

}  // namespace agente::bench::pdf
