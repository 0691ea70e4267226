#include "main/backends.hpp"

#include "assinatura/sign_pdf/sign_pdf_with_token.hpp"
#include "assinatura/store/store.hpp"
#include "utils/certificate_description.hpp"

namespace agente {

http::Backend make_backends() {
    http::Backend backend;
    backend.list_store_certificates = &list_store_certificates;
    backend.sign_challenge_with_store = &sign_challenge_with_store;
    backend.sign_bytes_with_store = &sign_bytes_with_store;
    backend.sign_pdf_with_token = &sign_pdf_with_token;
    backend.describe_store_certificate = &describe_store_certificate;
    backend.is_listable_certificate = &is_listable_certificate;
    return backend;
}

}  // namespace agente
