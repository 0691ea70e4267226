/*
 * Builds test PDFs as raw bytes, runs them through the library's Base64 load-and-sign path, and
 * checks what comes out. try_sign wraps the input in Base64, loads and signs it with a
 * ContainerSigner, then decodes the result; fixed_signer supplies a canned container and records
 * the digest it was asked to sign. last_byte_range and last_container read back the final
 * signature's ByteRange and hex Contents. expect_valid_signed_pdf combines them to verify the
 * container over exactly the bytes outside Contents, with host tools where HOST_VALIDATORS allows
 * and OpenSSL in process otherwise, then optionally runs qpdf --check.
 */
#include "support.hpp"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include "assinatura/pdf/sign_pdf_document.hpp"
#include "utils/base64.hpp"

namespace agente::testing::pdf {

std::string incremental_update(const std::string& base, const std::map<int, std::string>& objects,
                               int size, const std::string& trailer) {
    std::smatch m;
    // The pattern is anchored at the end of the text, so it matches only the final startxref; that
    // offset becomes /Prev, chaining the new xref section to the previous one.
    std::regex last_startxref("startxref\\s+(\\d+)\\s+%%EOF\\s*$");
    std::regex_search(base, m, last_startxref);
    const std::string previous = m[1];
    std::string out = base;
    std::map<int, std::size_t> offsets;
    for (const auto& [number, body] : objects) {
        // Each offset is the output length taken before the object's text is appended; std::map
        // iterates in ascending object number.
        offsets[number] = out.size();
        out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n";
    char line[32];
    // One subsection per object ("N 1"), so the numbers need not be contiguous; each entry is a
    // 20-byte line, e.g. offset 1234 gives "0000001234 00000 n \n".
    for (const auto& [number, offset] : offsets) {
        out += std::to_string(number) + " 1\n";
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    // `size` is written as /Size unchanged, so the caller supplies one more than the highest
    // object number in the whole file.
    out += "trailer\n<< /Size " + std::to_string(size) + " " + trailer + " /Prev " + previous +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string simple_pdf(const std::string& catalog_extra, const std::string& page_extra,
                       const std::vector<std::string>& more) {
    // The header's numbering (catalog 1, pages 2, page 3, `more` from 4) and the references 2 0 R
    // and 3 0 R rely on this order.
    std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] " + page_extra + " >>"};
    bodies.insert(bodies.end(), more.begin(), more.end());
    return classic_pdf(bodies);
}

std::string base64(std::string_view bytes) {
    // Views the characters as bytes in place; no copy is made before encoding.
    return agente::base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string unbase64(std::string_view text) {
    auto bytes = agente::base64_decode(text);
    // A decoding failure is thrown as std::runtime_error carrying the decoder's message.
    if (!bytes) throw std::runtime_error(bytes.error());
    return std::string(bytes->begin(), bytes->end());
}

agente::ContainerSigner fixed_signer(std::vector<std::uint8_t> container,
                                     std::shared_ptr<std::vector<std::uint8_t>> digest_seen) {
    // The lambda owns its container and shares `digest_seen` with the caller, who can read the
    // 32-byte digest after signing; each call overwrites it.
    return [container = std::move(container), digest_seen](
               std::span<const std::uint8_t, 32> d) -> agente::Result<std::vector<std::uint8_t>> {
        if (digest_seen) digest_seen->assign(d.begin(), d.end());
        return container;
    };
}

agente::Result<std::string> try_sign(const std::string& pdf, const agente::ContainerSigner& signer,
                                     std::string* trace, std::chrono::system_clock::time_point now,
                                     agente::SignatureKind kind) {
    // Created before the work so that anything load or sign prints to standard error is collected,
    // on success and on failure alike.
    StderrCapture capture;
    // The immediately invoked lambda lets each failure return early while still reaching the trace
    // copy below.
    auto result = [&]() -> agente::Result<std::string> {
        auto document = agente::load_pdf_document(base64(pdf));
        if (!document) return agente::fail(document.error());
        auto signed_text = agente::sign_pdf_document(std::move(*document), signer, now, kind);
        if (!signed_text) return agente::fail(signed_text.error());
        return unbase64(*signed_text);
    }();
    if (trace) *trace = capture.text();
    return result;
}

std::string through_qpdf(const std::string& pdf, const std::vector<std::string>& options) {
    TempDir dir("agente-pdf");
    std::vector<std::string> arguments = options;
    arguments.push_back(dir.write("in.pdf", pdf).string());
    arguments.push_back((dir.path() / "out.pdf").string());
    const CommandResult r = run_qpdf(arguments);
    // qpdf exits with 3 when it succeeded with warnings and still wrote the output; any other
    // non-zero status throws with qpdf's text.
    if (r.status != 0 && r.status != 3) throw std::runtime_error(r.output);
    return read_file(dir.path() / "out.pdf");
}

std::string through_qpdf(const std::string& pdf, const std::string& options) {
    std::vector<std::string> words;
    std::istringstream in(options);
    // Splits at whitespace; an empty string yields no options.
    for (std::string word; in >> word;) words.push_back(word);
    return through_qpdf(pdf, words);
}

ByteRange last_byte_range(const std::string& pdf) {
    // 14 is the length of the searched text. E.g. "/ByteRange [0 120 8312 500]" gives a=120,
    // b=8312, c=500; with no match all three stay 0.
    const std::size_t at = pdf.rfind("/ByteRange [0 ");
    if (at == std::string::npos) return {};
    std::istringstream in(pdf.substr(at + 14, 40));
    ByteRange range;
    in >> range.a >> range.b >> range.c;
    return range;
}

std::string last_container(const std::string& pdf) {
    const ByteRange range = last_byte_range(pdf);
    // `a` is the offset of the '<' opening Contents; the hex digits start one byte later and all
    // RESERVED_DIGITS of them must lie inside the file.
    if (range.a == 0 || range.a + 1 + agente::RESERVED_DIGITS > pdf.size()) return {};
    // The container is the DER value at the start of the digits; the '0' padding follows it.
    const std::string digits = pdf.substr(range.a + 1, agente::RESERVED_DIGITS);
    std::string der;
    // Each pair of hex digits becomes one byte, padding included; the excess is cut after the
    // length is read.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        der += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    long length = 0;
    int tag = 0, cls = 0;
    const unsigned char* body = start;
    // Only the outer tag and length are read, moving `body` past the header. Header size plus
    // content length is the DER size, e.g. header 30 82 05 10 is 4 bytes with length 0x510, so 4 +
    // 1296 bytes are kept.
    ASN1_get_object(&body, &length, &tag, &cls, static_cast<long>(der.size()));
    if (length <= 0) return {};
    der.resize(static_cast<std::size_t>(body - start) + static_cast<std::size_t>(length));
    return der;
}

namespace {

// What `openssl cms -verify -binary -noverify` checks, through the same library: the container's
// signature over `content`, the signer's certificate taken from the container and not verified.
::testing::AssertionResult cms_verifies(const std::string& der, const std::string& content) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
    if (!cms) return ::testing::AssertionFailure() << "the container is no CMS structure";
    std::unique_ptr<BIO, decltype(&BIO_free)> data(
        BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
    // With no store and no extra certificates passed, CMS_NO_SIGNER_CERT_VERIFY skips the chain
    // and CMS_BINARY keeps the content bytes untranslated, so only the signature over `data` is
    // checked.
    if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        return ::testing::AssertionFailure() << "CMS_verify refuses the signature";
    return ::testing::AssertionSuccess();
}

}  // namespace

void expect_valid_signed_pdf(const std::string& pdf, const std::string& label, bool qpdf_check) {
    SCOPED_TRACE(label);
    TempDir dir("agente-pdf");
    const auto file = dir.write("signed.pdf", pdf);

    const ByteRange range = last_byte_range(pdf);
    // A zero start means no ByteRange was found, and the checks below would read garbage.
    ASSERT_GT(range.a, 0u);
    // Contents must span exactly the reserved digits plus its two angle brackets, and the second
    // range must end at end of file.
    EXPECT_EQ(range.b - range.a, agente::RESERVED_DIGITS + 2);
    EXPECT_EQ(range.b + range.c, pdf.size());
    ASSERT_EQ(pdf[range.a], '<');
    ASSERT_EQ(pdf[range.b - 1], '>');

    const std::string der = last_container(pdf);
    ASSERT_FALSE(der.empty());
    // The covered bytes are the whole file except the Contents string, brackets included.
    const std::string covered = pdf.substr(0, range.a) + pdf.substr(range.b);
    if (HOST_VALIDATORS) {
        const auto container = dir.write("container.der", der);
        const auto content = dir.write("covered.bin", covered);
        const CommandResult cms =
            run_command("openssl cms -verify -binary -inform DER -noverify -in " +
                        container.string() + " -content " + content.string() + " -out /dev/null");
        EXPECT_EQ(cms.status, 0) << cms.output;

        const CommandResult sig = run_command("pdfsig " + file.string());
        // pdfsig reports each signature in turn, so the last report belongs to the last signature;
        // 41 characters is exactly the expected phrase.
        const std::size_t last = sig.output.rfind("Signature Validation:");
        ASSERT_NE(last, std::string::npos) << sig.output;
        EXPECT_EQ(sig.output.substr(last, 41), "Signature Validation: Signature is Valid.")
            << sig.output;
    } else {
        EXPECT_TRUE(cms_verifies(der, covered));
    }

    if (!qpdf_check) return;
    const CommandResult check = run_qpdf({"--check", file.string()});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("No syntax or stream encoding errors found"), std::string::npos)
        << check.output;
}

}  // namespace agente::testing::pdf
