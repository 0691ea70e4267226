#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <qpdf/QPDF.hh>

#include "assinatura/pdf/signature_embedding.hpp"
#include "assinatura/pdf/signature_format.hpp"
#include "utils/result.hpp"

namespace agente {

// What both writers need of the form, the pages and the signature dictionary.

// The catalog as the trailer's Root names it, or the failure text when Root is missing or not a
// reference, or the catalog cannot be read or is not a dictionary.
Result<QPDFObjectHandle> catalog_of(QPDF& document);

// The new field: a widget of a signature field named `name`, its value the signature dictionary
// numbered `signature`, its page `page` (a reference); invisible (a zero Rect) unless `shown`
// gives the entries of a visible one (its Rect, flags and appearance).
std::string widget_body(std::string_view name, int signature, std::string_view page,
                        std::string_view shown = {});

// A form made for the new field: that field alone, and SigFlags 3.
std::string new_form_body(int field);

// Readers list signatures through the form's fields and the pages' widgets: a new field in
// neither is a signature nobody finds, and is refused.
Result<void> check_field_findable(bool in_form, bool on_page);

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
