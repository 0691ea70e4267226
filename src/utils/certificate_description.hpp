#pragma once

#include <span>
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

// What the certificate listing shows of the store's records: each described, the listable ones
// kept, in store order.
std::vector<CertificateInfo> listable_certificates(std::span<const StoreCertificate> records);

}  // namespace agente
