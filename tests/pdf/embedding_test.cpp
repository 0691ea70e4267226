// Byte ranges, digest and embedding of the container in the temporary PDF.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <qpdf/QPDF.hh>

#include "assinatura/pdf/document_input.hpp"
#include "assinatura/pdf/signature_preparation.hpp"
#include "support.hpp"

namespace {

using namespace agente::testing::pdf;

// Loads the base64 PDF text and prepares its temporary signing copy at the fixed SIGNING_TIME. Any
// error throws, so a fixture that cannot be built fails the test rather than producing an empty
// slot.
agente::TemporaryPdf temporary_of(const std::string& pdf) {
    StderrCapture quiet;
    auto document = agente::load_pdf_document(base64(pdf));
    if (!document) throw std::runtime_error(document.error());
    auto temporary = agente::prepare_temporary_pdf(*document->qpdf, SIGNING_TIME);
    if (!temporary) throw std::runtime_error(temporary.error());
    return *temporary;
}

// Errors from embed_signature are returned unchanged. Only a successful result is decoded from
// base64 back to raw PDF bytes.
agente::Result<std::string> embed(const agente::TemporaryPdf& temporary,
                                  const agente::ContainerSigner& signer) {
    StderrCapture quiet;
    auto signed_text = agente::embed_signature(temporary.bytes, temporary.slot, signer);
    if (!signed_text) return signed_text;
    return unbase64(*signed_text);
}

class Embedding : public ::testing::Test {
  protected:
    // A stream of 20,000 '0' bytes comes before the signature dictionary.
    const agente::TemporaryPdf temporary = temporary_of(
        simple_pdf("/Extra 4 0 R", "",
                   {"<< /Length 20000 >>\nstream\n" + std::string(20000, '0') + "\nendstream"}));
    // slot.contents is the offset of the '<' that opens the hex string (see the "/Contents <0"
    // check), so adding one gives the offset of the first reserved digit.
    const std::size_t digits = temporary.slot.contents + 1;
};

// The 20,000-zero stream holds a run of RESERVED_DIGITS zeros before the dictionary, so a plain
// search for zeros would land too early. The slot must point at the dictionary's own /Contents
// instead.
TEST_F(Embedding, TheSlotIsTheNewSignatureDictionarysContentsNotAnEarlierRunOfZeros) {
    EXPECT_LT(temporary.bytes.find(std::string(agente::RESERVED_DIGITS, '0')),
              temporary.slot.contents);
    EXPECT_EQ(temporary.bytes.substr(temporary.slot.contents - 10, 12), "/Contents <0");
    // slot.byte_range is the offset just after "[0 ", where the first rewritable number starts.
    EXPECT_EQ(temporary.bytes.substr(temporary.slot.byte_range - 14, 14), "/ByteRange [0 ");
    EXPECT_EQ(temporary.bytes.substr(digits + agente::RESERVED_DIGITS, 4), "> >>");
}

// The cases bracket the size limit: 8192 bytes is expected to fit and 8193 to be refused with the
// placeholder error.
TEST_F(Embedding, ContainerSizesFillTheDigitsWithPaddingOrFail) {
    const struct {
        std::size_t size;
        bool fits;
    } cases[] = {{3000, true}, {8192, true}, {8193, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto pdf = embed(temporary, fixed_signer(std::vector<std::uint8_t>(c.size, 0xab)));
        if (!c.fits) {
            ASSERT_FALSE(pdf.has_value());
            EXPECT_EQ(pdf.error(), "Assinatura muito grande para o placeholder");
            continue;
        }
        ASSERT_TRUE(pdf.has_value()) << pdf.error();
        // The hex is written in place and padded with '0', so the file length is unchanged and
        // every byte offset in the PDF stays valid.
        ASSERT_EQ(pdf->size(), temporary.bytes.size());
        std::string hex;
        for (std::size_t i = 0; i < c.size; ++i) hex += "ab";
        EXPECT_EQ(pdf->substr(digits, 2 * c.size), hex);
        EXPECT_EQ(pdf->substr(digits + 2 * c.size, agente::RESERVED_DIGITS - 2 * c.size),
                  std::string(agente::RESERVED_DIGITS - 2 * c.size, '0'));
        EXPECT_EQ((*pdf)[digits - 1], '<');
        EXPECT_EQ((*pdf)[digits + agente::RESERVED_DIGITS], '>');
    }
}

TEST_F(Embedding, OnlyTheByteRangeAndTheDigitsChangeAndTheDigestLeavesOutTheWholeString) {
    auto digest = std::make_shared<std::vector<std::uint8_t>>();
    auto pdf = embed(temporary, fixed_signer({0x01, 0xfe}, digest));
    ASSERT_TRUE(pdf.has_value()) << pdf.error();
    ASSERT_EQ(pdf->size(), temporary.bytes.size());

    const ByteRange range = last_byte_range(*pdf);
    // The excluded hole runs from the '<' through the '>', which is why b is the digit count plus
    // 2 past a.
    EXPECT_EQ(range.a, temporary.slot.contents);
    EXPECT_EQ(range.b, temporary.slot.contents + agente::RESERVED_DIGITS + 2);
    EXPECT_EQ(range.c, pdf->size() - range.b);
    // Each number is printed right-aligned to a fixed width, so rewriting the array never shifts
    // the bytes that follow it.
    char expected_text[64];
    std::snprintf(expected_text, sizeof expected_text, "[0 %10zu %10zu %10zu]", range.a, range.b,
                  range.c);
    EXPECT_EQ(pdf->substr(temporary.slot.byte_range - 3, 3 + 3 * agente::BYTE_RANGE_WIDTH + 3),
              expected_text);

    // The only bytes that may differ are the three numbers with their two separating spaces, and
    // the four hex digits of the two-byte container {0x01, 0xfe}.
    for (std::size_t i = 0; i < pdf->size(); ++i) {
        const bool in_byte_range = i >= temporary.slot.byte_range &&
                                   i < temporary.slot.byte_range + 3 * agente::BYTE_RANGE_WIDTH + 2;
        const bool in_digits = i >= digits && i < digits + 4;
        if (!in_byte_range && !in_digits) {
            ASSERT_EQ((*pdf)[i], temporary.bytes[i]) << "offset " << i;
        }
    }
    EXPECT_EQ(pdf->substr(digits, 4), "01fe");

    // The digest handed to the signer must be SHA-256 over the bytes before a and from b to the
    // end, leaving out the whole hex string including its delimiters.
    const std::string covered = pdf->substr(0, range.a) + pdf->substr(range.b);
    std::vector<std::uint8_t> expected(32);
    SHA256(reinterpret_cast<const unsigned char*>(covered.data()), covered.size(), expected.data());
    EXPECT_EQ(*digest, expected);
}

TEST_F(Embedding, FailuresReturnTheirTextAndNoTrace) {
    StderrCapture capture;
    auto refused = agente::embed_signature(
        temporary.bytes, temporary.slot, [](auto) -> agente::Result<std::vector<std::uint8_t>> {
            return agente::fail("Erro no token: CKR_DEVICE_REMOVED");
        });
    // Moving the slot back one byte means it no longer points at '<'. A slot ten bytes from the
    // end leaves no room for the digits. Both must report that the placeholder was not found.
    agente::SignatureSlot elsewhere = temporary.slot;
    elsewhere.contents -= 1;
    auto misplaced = agente::embed_signature(temporary.bytes, elsewhere, fixed_signer({0x30}));
    elsewhere.contents = temporary.bytes.size() - 10;
    auto past_end = agente::embed_signature(temporary.bytes, elsewhere, fixed_signer({0x30}));
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(refused.error(), "Erro no token: CKR_DEVICE_REMOVED");
    EXPECT_EQ(misplaced.error(), "Placeholder não encontrado no PDF");
    EXPECT_EQ(past_end.error(), "Placeholder não encontrado no PDF");
}

// The time is formatted in UTC as year, month, day, hour, minute and second followed by "+00'00'".
// The epoch case gives 19700101000000.
TEST(SigningTime, IsUtcWithTheFixedOffsetText) {
    EXPECT_EQ(agente::signing_time_text(SIGNING_TIME), "20250305140709+00'00'");
    EXPECT_EQ(agente::signing_time_text(std::chrono::system_clock::from_time_t(0)),
              "19700101000000+00'00'");
}

}  // namespace
