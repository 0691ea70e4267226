#include "main/backends.hpp"

namespace agente {

namespace {
constexpr const char* UNAVAILABLE = "Operação indisponível";
}

http::Backend make_backends() {
    http::Backend backend;
    backend.list_store_certificates = []() -> Result<std::vector<StoreCertificate>> {
        return fail(UNAVAILABLE);
    };
    backend.sign_challenge_with_store = [](const std::string&,
                                           const std::string&) -> Result<StoreSignature> {
        return fail(UNAVAILABLE);
    };
    backend.sign_bytes_with_store = [](const std::string&,
                                       const std::string&) -> Result<StoreSignature> {
        return fail(UNAVAILABLE);
    };
    backend.sign_pdf_with_token = [](const std::string&,
                                     const std::string&) -> Result<std::string> {
        return fail(UNAVAILABLE);
    };
    backend.describe_store_certificate = [](const StoreCertificate& c) {
        return CertificateInfo{c.common_name, "", c.validade, c.base64, c.serial};
    };
    backend.is_listable_certificate = [](const CertificateInfo&) { return true; };
    return backend;
}

}  // namespace agente
