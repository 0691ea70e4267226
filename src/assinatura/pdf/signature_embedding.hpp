#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace agente {

// Makes the detached signature container (DER) over a SHA-256 digest; in a signing run it signs
// on the token.
using ContainerSigner =
    std::function<Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t, 32> digest)>;

// The reserved space of `Contents`: 16,384 '0' digits between "<" and ">", room for 8,192 bytes.
inline constexpr std::size_t RESERVED_DIGITS = 16384;
// Each of the three variable ByteRange numbers has this many characters, space padded.
inline constexpr std::size_t BYTE_RANGE_WIDTH = 10;

// Where the writer put the signature dictionary's variable parts in the temporary PDF.
struct SignatureSlot {
    std::size_t byte_range = 0;  // first of the 3 * BYTE_RANGE_WIDTH + 2 characters after "[0 "
    std::size_t contents = 0;    // the "<" that opens the reserved digits
};

// Fills the ByteRange in place, digests everything but the whole Contents string (its "<" and
// ">" included), has `sign` make the container, writes it over the reserved digits as lowercase
// hexadecimal padded with '0', and returns the finished file as Base64, encoded over the same
// buffer (so `pdf` best comes with capacity for its Base64 form). The length never changes.
Result<std::string> embed_signature(std::string pdf, SignatureSlot slot,
                                    const ContainerSigner& sign);

// The same over a file that holds the temporary PDF: filled in place, digested as it is read in
// pieces, and left as the signed file (no Base64).
Result<void> embed_signature_in_file(const std::filesystem::path& pdf, SignatureSlot slot,
                                     const ContainerSigner& sign);

}  // namespace agente
