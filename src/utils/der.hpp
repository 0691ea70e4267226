#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace agente::der {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

void append(Bytes& out, View bytes);

// Tag, shortest definite length, content.
void append_tlv(Bytes& out, std::uint8_t tag, View content);
Bytes tlv(std::uint8_t tag, View content);

// One DER element: its tag, whole encoding and content.
struct Element {
    std::uint8_t tag;
    View whole;
    View content;
};

// Reads the element at the start of `der` (single-byte tags, definite lengths).
std::optional<Element> read_element(View der);

// The issuer Name and serialNumber INTEGER of a certificate, each its whole encoding as it stands
// in the tbsCertificate.
struct IssuerAndSerial {
    View issuer;
    View serial;
};
std::optional<IssuerAndSerial> issuer_and_serial(View certificate);

}  // namespace agente::der
