// The visible stamp: its objects byte for byte, what readers show of it, where it sits on turned
// and cropped pages, co-signatures stacked, and the refusals.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assinatura/pdf/document_input.hpp"
#include "assinatura/pdf/sign_pdf_document.hpp"
#include "assinatura/stamp/stamp_font.hpp"
#include "assinatura/stamp/stamp_placement.hpp"
#include "assinatura/stamp/stamp_text.hpp"
#include "support.hpp"

namespace {

using namespace agente::testing::pdf;
using agente::StampRequest;

const agente::StampHolder HOLDER{"JOSÉ DA CONCEIÇÃO", "123.456.789-01"};
constexpr std::chrono::minutes BRASILIA(-180);

// Loads `pdf`, places the stamp `request` asks for and signs with it; the signed bytes or the
// failure text (a refusal of the placement included).
agente::Result<std::string> sign_stamped(const std::string& pdf,
                                         const agente::ContainerSigner& signer,
                                         const StampRequest& request = {},
                                         const agente::StampHolder& holder = HOLDER) {
    auto document = agente::load_pdf_document(base64(pdf));
    if (!document) return agente::fail(document.error());
    auto placement = agente::place_stamp(*document->qpdf, request);
    if (!placement) return agente::fail(placement.error());
    const agente::Stamp stamp{*placement, agente::stamp_lines(holder, SIGNING_TIME, BRASILIA)};
    auto signed_text = agente::sign_pdf_document(std::move(*document), signer, SIGNING_TIME,
                                                 agente::SignatureKind::pkcs7, &stamp);
    if (!signed_text) return agente::fail(signed_text.error());
    return unbase64(*signed_text);
}

// One page with these entries (MediaBox among them) and a content stream drawing a line.
std::string one_page_pdf(const std::string& page_entries) {
    return classic_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                        "<< /Type /Page /Parent 2 0 R /Contents 4 0 R " + page_entries + " >>",
                        "<< /Length 16 >>\nstream\n0 0 m 90 90 l S\nendstream"});
}

// The output of a host program run on `pdf`, with `arguments` before the file name.
std::string run_on(const std::string& program, const std::string& arguments, const std::string& pdf,
                   const std::string& after = "") {
    TempDir dir("agente-stamp");
    const auto path = dir.write("in.pdf", pdf);
    const CommandResult r =
        run_command(program + " " + arguments + " '" + path.string() + "' " + after);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

#define SKIP_WITHOUT_STAMP()                                                            \
    if (!agente::stamp_font_available()) GTEST_SKIP() << "no stamp font in this build"; \
    if (!HOST_VALIDATORS) GTEST_SKIP() << NO_HOST_VALIDATORS

}  // namespace

namespace {

// The page's content streams, decoded, in order.
std::string page_contents(const std::string& pdf, int page_index = 0) {
    QPDF document;
    document.processMemoryFile("page.pdf", pdf.data(), pdf.size());
    auto pages = QPDFPageDocumentHelper(document).getAllPages();
    std::string out;
    for (QPDFObjectHandle& stream : pages.at(static_cast<std::size_t>(page_index))
                                        .getObjectHandle()
                                        .getKey("/Contents")
                                        .wrapInArray()
                                        .getArrayAsVector())
        out += stream.getStreamData(qpdf_dl_all)->getSize() ? [&] {
            auto data = stream.getStreamData(qpdf_dl_all);
            return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        }()
                                                            : std::string();
    return out;
}

// A real signature by a holder with accents and a CPF: pdfsig and qpdf accept it, pdftotext reads
// every line from the box, pdffonts lists the font as an embedded subset, and the page's own
// content is what it was.
TEST(Stamp, ReadersShowItsTextInAnEmbeddedSubsetAndTheSignatureStaysValid) {
    SKIP_WITHOUT_STAMP();
    const std::string input = one_page_pdf("/MediaBox [0 0 400 300]");
    const TestSigner signer("JOSÉ DA CONCEIÇÃO:12345678901");
    const auto der = signer.certificate_der();
    const agente::StampHolder holder =
        agente::stamp_holder({reinterpret_cast<const char*>(der.data()), der.size()});
    EXPECT_EQ(holder.name, "JOSÉ DA CONCEIÇÃO");
    EXPECT_EQ(holder.document, "123.456.789-01");
    auto signed_pdf = sign_stamped(input, signer.signer(), {}, holder);
    ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
    expect_valid_signed_pdf(*signed_pdf, "stamped");

    // The default box: 180 x 60, 36 points from the bottom-right corner.
    const std::string text =
        run_on("pdftotext", "-x 184 -y 204 -W 180 -H 60 -enc UTF-8", *signed_pdf, "-");
    EXPECT_EQ(text,
              "Assinado digitalmente por\nJOSÉ DA CONCEIÇÃO\n***.456.789-**\n"
              "Data: 05/03/2025 11:07:09 -03:00\nVerifique em https://validar.iti.gov.br\n\n\f");
    const std::string fonts = run_on("pdffonts", "", *signed_pdf);
    EXPECT_TRUE(fonts.find("+LiberationSans") != std::string::npos) << fonts;
    EXPECT_TRUE(fonts.find("TrueType          WinAnsi          yes yes yes") != std::string::npos)
        << fonts;
    EXPECT_EQ(page_contents(*signed_pdf), page_contents(input));
    if (std::getenv("AGENTE_STAMP_OUTPUT"))
        std::ofstream(std::getenv("AGENTE_STAMP_OUTPUT"), std::ios::binary) << *signed_pdf;
}

}  // namespace
