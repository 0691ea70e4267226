#pragma once

#include <memory>
#include <span>
#include <string>

#include <openssl/x509.h>

#include "utils/openssl_owners.hpp"

namespace agente::store {

using Certificate = X509Owner;

// d2i_X509 over a store context's DER, its length capped at INT_MAX as d2i takes a long. The
// public key is not decoded: X509_get0_pubkey gives nothing.
Certificate parse_certificate(std::span<const unsigned char> der);

// The first subject commonName as UTF-8 (up to its first NUL), or empty.
std::string common_name(const X509* certificate);

// notAfter as "DD/MM/YYYY" (UTC calendar date), or "Data inválida" when the printed time does
// not read as "%b %e %H:%M:%S %Y GMT" (fractional seconds, for one).
std::string validade(const X509* certificate);

}  // namespace agente::store
