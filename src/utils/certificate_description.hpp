#pragma once

#include <functional>
#include <vector>

#include "utils/records.hpp"

namespace agente {

// Holder name and document number from the common name "NOME:DIGITOS": the name before the first
// ':' (trimmed), the numeric characters after it, grouped as a CPF (11 digits) or a CNPJ (14).
// Without ':', "Nome não encontrado" and "Documento não encontrado".
CertificateInfo describe_store_certificate(const StoreCertificate& certificate);

// Whether a described certificate is listed: a non-blank name and document, neither being the
// "não encontrado" placeholder (compared trimmed and lower-cased).
bool is_listable_certificate(const CertificateInfo& info);

// The certificates a page is shown, in store order: each one described, those not listable left
// out. The describing and filtering steps are given for the service's test doubles.
std::vector<CertificateInfo> listable_certificates(
    const std::vector<StoreCertificate>& certificates,
    const std::function<CertificateInfo(const StoreCertificate&)>& describe =
        describe_store_certificate,
    const std::function<bool(const CertificateInfo&)>& listable = is_listable_certificate);

}  // namespace agente
