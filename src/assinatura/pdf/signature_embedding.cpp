#include "assinatura/pdf/signature_embedding.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include <openssl/evp.h>

#include "utils/base64.hpp"
#include "utils/openssl_owners.hpp"
#include "utils/text.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

using DigestContext = DigestContextOwner;

bool slot_is_intact(const std::string& pdf, SignatureSlot slot) {
    const std::size_t end = slot.contents + RESERVED_DIGITS + 2;
    if (slot.contents >= pdf.size() || end > pdf.size()) return false;
    if (pdf[slot.contents] != '<' || pdf[end - 1] != '>') return false;
    if (!std::all_of(pdf.begin() + static_cast<std::ptrdiff_t>(slot.contents) + 1,
                     pdf.begin() + static_cast<std::ptrdiff_t>(end) - 1,
                     [](char c) { return c == '0'; }))
        return false;
    return slot.byte_range + 3 * BYTE_RANGE_WIDTH + 2 <= slot.contents;
}

bool fill_byte_range(std::string& pdf, SignatureSlot slot, std::size_t gap_start,
                     std::size_t gap_end) {
    char text[80];
    const int length = std::snprintf(text, sizeof text, "%10zu %10zu %10zu", gap_start, gap_end,
                                     pdf.size() - gap_end);
    if (length != 3 * BYTE_RANGE_WIDTH + 2) return false;  // a file of 10 GB or more
    pdf.replace(slot.byte_range, 3 * BYTE_RANGE_WIDTH + 2, text);
    return true;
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
    if (!fill_byte_range(pdf, slot, gap_start, gap_end))
        return fail("Placeholder não encontrado no PDF");

    auto digest = digest_outside(pdf, gap_start, gap_end);
    if (!digest) return fail(digest.error());
    auto container = sign(std::span<const std::uint8_t, 32>(*digest));
    if (!container) return fail(container.error());
    if (container->size() * 2 > RESERVED_DIGITS)
        return fail("Assinatura muito grande para o placeholder");

    char* digits = pdf.data() + slot.contents + 1;
    for (std::uint8_t byte : *container) digits = write_hex_byte(digits, byte);
    base64_encode_in_place(pdf);
    trace("PDF assinado com sucesso!");
    return pdf;
}

}  // namespace agente
