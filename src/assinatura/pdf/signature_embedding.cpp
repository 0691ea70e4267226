/*
 * Finishes a signature in a prepared temporary PDF, held in memory or in a file, in the same
 * order. It checks that the slot still holds the reserved Contents string, writes the ByteRange
 * numbers over their padding, digests every byte outside the Contents string, has the signer build
 * the container over that digest, and writes it as hex into the reserved digits. No step changes
 * the length, so the ranges named in ByteRange still hold once the container is written. The
 * in-memory path ends by Base64-encoding its buffer.
 */
#include "assinatura/pdf/signature_embedding.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "utils/base64.hpp"
#include "utils/file_io.hpp"
#include "utils/openssl_owners.hpp"
#include "utils/text.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

using DigestContext = DigestContextOwner;

bool slot_is_intact(const std::string& pdf, SignatureSlot slot) {
    // `end` is one past '>': with contents 1000, '<' is at 1000, '>' at 17385 and end is 17386.
    const std::size_t end = slot.contents + RESERVED_DIGITS + 2;
    if (slot.contents >= pdf.size() || end > pdf.size()) return false;
    if (pdf[slot.contents] != '<' || pdf[end - 1] != '>') return false;
    if (!std::all_of(pdf.begin() + static_cast<std::ptrdiff_t>(slot.contents) + 1,
                     pdf.begin() + static_cast<std::ptrdiff_t>(end) - 1,
                     [](char c) { return c == '0'; }))
        return false;
    // The ByteRange text, three 10-wide numbers and two spaces or 32 bytes, must end at or before
    // the '<', so filling it cannot overwrite the digits.
    return slot.byte_range + 3 * BYTE_RANGE_WIDTH + 2 <= slot.contents;
}

// The three variable ByteRange numbers, space padded; none for a file of 10 GB or more.
std::optional<std::string> byte_range_text(std::uint64_t gap_start, std::uint64_t gap_end,
                                           std::uint64_t size) {
    char text[80];
    const int length = std::snprintf(
        text, sizeof text, "%10llu %10llu %10llu", static_cast<unsigned long long>(gap_start),
        static_cast<unsigned long long>(gap_end), static_cast<unsigned long long>(size - gap_end));
    // Example: gap_start 1000, gap_end 17386 and size 20000 give 1000, 17386 and 2614, each
    // right-aligned in 10 characters. An 11-digit number would make the text longer and shift
    // every later byte, so it is refused.
    if (length != 3 * BYTE_RANGE_WIDTH + 2) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length));
}

bool fill_byte_range(std::string& pdf, SignatureSlot slot, std::size_t gap_start,
                     std::size_t gap_end) {
    // pdf.size() is already the final length, since nothing after this changes it.
    auto text = byte_range_text(gap_start, gap_end, pdf.size());
    if (!text) return false;
    // An equal-length replace overwrites in place.
    pdf.replace(slot.byte_range, text->size(), *text);
    return true;
}

bool is_reserved_string(std::string_view contents) {
    return contents.size() == RESERVED_DIGITS + 2 && contents.front() == '<' &&
           contents.back() == '>' &&
           std::all_of(contents.begin() + 1, contents.end() - 1, [](char c) { return c == '0'; });
}

// SHA-256 of the file's bytes outside [gap_start, gap_end), read in pieces.
Result<std::array<std::uint8_t, 32>> digest_file_outside(std::FILE* file, std::uint64_t size,
                                                         std::uint64_t gap_start,
                                                         std::uint64_t gap_end) {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return fail("Erro ao calcular o hash SHA-256 do PDF");
    // A 1 MiB buffer bounds memory whatever the file's size.
    std::vector<char> piece(1024 * 1024);
    // The two pieces are exactly the ByteRange's two ranges: [0, gap_start) and [gap_end, size).
    for (auto [from, to] : {std::pair{std::uint64_t{0}, gap_start}, std::pair{gap_end, size}}) {
        if (!seek_file(file, from)) return fail("Erro ao calcular o hash SHA-256 do PDF");
        for (std::uint64_t at = from; at < to;) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), to - at));
            // A short read, for example from a file shorter than `size`, fails the whole digest.
            if (std::fread(piece.data(), 1, want, file) != want ||
                EVP_DigestUpdate(context.get(), piece.data(), want) != 1)
                return fail("Erro ao calcular o hash SHA-256 do PDF");
            at += want;
        }
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != 32)
        return fail("Erro ao calcular o hash SHA-256 do PDF");
    return digest;
}

Result<std::array<std::uint8_t, 32>> digest_outside(const std::string& pdf, std::size_t gap_start,
                                                    std::size_t gap_end) {
    DigestContext context(EVP_MD_CTX_new());
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), pdf.data(), gap_start) != 1 ||
        EVP_DigestUpdate(context.get(), pdf.data() + gap_end, pdf.size() - gap_end) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != 32)
        return fail("Erro ao calcular o hash SHA-256 do PDF");
    return digest;
}

}  // namespace

Result<std::string> embed_signature(std::string pdf, SignatureSlot slot,
                                    const ContainerSigner& sign) {
    if (!slot_is_intact(pdf, slot)) return fail("Placeholder não encontrado no PDF");
    // The one gap is the whole Contents string, from "<" to just after ">".
    const std::size_t gap_start = slot.contents;
    const std::size_t gap_end = slot.contents + RESERVED_DIGITS + 2;
    // The ByteRange lies outside the gap and so is covered by the digest, so it has to be final
    // before digesting.
    if (!fill_byte_range(pdf, slot, gap_start, gap_end))
        return fail("Placeholder não encontrado no PDF");

    auto digest = digest_outside(pdf, gap_start, gap_end);
    if (!digest) return fail(digest.error());
    auto container = sign(std::span<const std::uint8_t, 32>(*digest));
    if (!container) return fail(container.error());
    // Each byte takes two hex digits. Digits the container does not reach stay '0'.
    if (container->size() * 2 > RESERVED_DIGITS)
        return fail("Assinatura muito grande para o placeholder");

    char* digits = pdf.data() + slot.contents + 1;
    for (std::uint8_t byte : *container) digits = write_hex_byte(digits, byte);
    // Base64 from here on, so the hex written above must come first.
    base64_encode_in_place(pdf);
    trace("PDF assinado com sucesso!");
    return pdf;
}

Result<void> embed_signature_in_file(const std::filesystem::path& path, SignatureSlot slot,
                                     const ContainerSigner& sign) {
    const std::string placeholder_missing = "Placeholder não encontrado no PDF";
    FileHandle file = open_file(path, "r+b");
    std::error_code error;
    // The size is read from the file itself, which already holds the appended update.
    const std::uint64_t size = std::filesystem::file_size(path, error);
    if (!file || error) return fail("Erro ao ler o PDF temporário");
    const std::uint64_t gap_start = slot.contents;
    const std::uint64_t gap_end = gap_start + RESERVED_DIGITS + 2;
    std::string contents(RESERVED_DIGITS + 2, '\0');
    // The same checks as slot_is_intact, but on bytes read back from the file.
    if (gap_end > size || slot.byte_range + 3 * BYTE_RANGE_WIDTH + 2 > slot.contents ||
        read_file_at(file.get(), gap_start, contents) != contents.size() ||
        !is_reserved_string(contents))
        return fail(placeholder_missing);
    auto range = byte_range_text(gap_start, gap_end, size);
    if (!range || !write_file_at(file.get(), slot.byte_range, *range))
        return fail(placeholder_missing);

    auto digest = digest_file_outside(file.get(), size, gap_start, gap_end);
    if (!digest) return fail(digest.error());
    auto container = sign(std::span<const std::uint8_t, 32>(*digest));
    if (!container) return fail(container.error());
    if (container->size() * 2 > RESERVED_DIGITS)
        return fail("Assinatura muito grande para o placeholder");

    char* digits = contents.data() + 1;
    for (std::uint8_t byte : *container) digits = write_hex_byte(digits, byte);
    // The whole string goes back, '<' and '>' unchanged, over the bytes it was read from.
    if (!write_file_at(file.get(), gap_start, contents))
        return fail("Erro ao gravar o PDF assinado");
    trace("PDF assinado com sucesso!");
    return {};
}

}  // namespace agente
