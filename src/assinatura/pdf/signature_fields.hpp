#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <qpdf/QPDF.hh>

#include "assinatura/pdf/signature_embedding.hpp"
#include "assinatura/pdf/signature_format.hpp"

namespace agente {

// What both writers need of the form, the pages and the signature dictionary.

// "Signature1", or the first "SignatureK" no field of the catalog's form already has.
std::string free_field_name(QPDFObjectHandle catalog);

// The first page in document order (leftmost leaf of the page tree), if there is one that can
// be referred to. Only the nodes on the way to it are read.
std::optional<QPDFObjectHandle> first_page(QPDFObjectHandle catalog);

struct SignatureBody {
    std::string text;
    SignatureSlot slot;  // offsets inside `text`
};

// The signature dictionary with its fixed-width ByteRange and the reserved Contents digits.
SignatureBody signature_dictionary(std::chrono::system_clock::time_point now, SignatureKind kind);

// Whether the document already holds a signature: a signature field (FT Sig, inherited or not)
// with a value, or a catalog Perms dictionary. Reads only the catalog and the form's fields.
bool carries_signature(QPDF& document);

// Whether a certification signature's DocMDP transform forbids any change (P 1).
bool certification_forbids_changes(QPDF& document);

}  // namespace agente
