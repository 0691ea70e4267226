#include "main/backends.hpp"

#include "assinatura/store/store.hpp"
#include "utils/certificate_description.hpp"

namespace agente {

namespace {
constexpr const char* UNAVAILABLE = "Operação indisponível";
}

http::Backend make_backends() {
    http::Backend backend;
    backend.list_store_certificates = &list_store_certificates;
    backend.sign_challenge_with_store = &sign_challenge_with_store;
    backend.sign_bytes_with_store = &sign_bytes_with_store;
    backend.sign_pdf_with_token = [](const std::string&,
                                     const std::string&) -> Result<std::string> {
        return fail(UNAVAILABLE);
    };
    backend.describe_store_certificate = &describe_store_certificate;
    backend.is_listable_certificate = &is_listable_certificate;
    return backend;
}

}  // namespace agente
