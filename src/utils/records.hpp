#pragma once

#include <string>

namespace agente {

// One certificate of the store walk, in store order (UTF-8 text throughout).
struct StoreCertificate {
    std::string common_name;
    std::string base64;
    std::string serial;
    std::string validade;
};

// One listed certificate, as the /certificates route returns it (members in wire order).
struct CertificateInfo {
    std::string nome;
    std::string documento;
    std::string validade;
    std::string base64;
    std::string serial;
};

// A signature made with a store key and the signer certificate, both as Base64.
struct StoreSignature {
    std::string assinatura;
    std::string certificado;
};

}  // namespace agente
