#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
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
// with a value, or a catalog Perms dictionary; a search for the field that stops at one of its
// bounds counts as finding one. Reads only the catalog and the form's fields.
bool carries_signature(QPDF& document);

// Whether any object of the document is, or holds among its direct values, a signature or
// document time-stamp dictionary (Type Sig or DocTimeStamp, with Contents and ByteRange), wherever
// it is: a signature the form does not lead to still breaks if the document is rewritten. A reader
// can verify only a signature whose dictionary is written in the file's bytes (its byte ranges
// leave out the Contents string there), so when `bytes`, the file, never name a ByteRange, no
// object is read; otherwise every object is, as many as the input's parsed-object bound allows.
bool holds_signature_dictionary(QPDF& document, std::span<const std::uint8_t> bytes);

// Whether a certification signature's DocMDP transform forbids any change (P 1).
bool certification_forbids_changes(QPDF& document);

}  // namespace agente
