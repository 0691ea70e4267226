#pragma once

#include <string>

namespace agente {

// Replaces the bytes of `data` with their Base64 text (RFC 4648, "=" padding, no line breaks),
// the same text base64_encode makes, written over the same buffer: the signed file and its
// Base64 form are never held side by side. Room for the longer text is taken from the string's
// spare capacity when it has enough.
void encode_base64_in_place(std::string& data);

}  // namespace agente
