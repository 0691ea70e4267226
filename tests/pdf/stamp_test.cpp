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
    const std::string content =
        "BT /F0 20 Tf 40 250 Td (Contrato de servicos) Tj ET 40 240 m 360 240 l S";
    const std::string input = classic_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 4 0 R /Resources << "
         "/Font << /F0 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>",
         "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
             "\nendstream"});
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
    EXPECT_EQ(text.substr(text.find("Assinado")),
              "Assinado digitalmente por\nJOSÉ DA CONCEIÇÃO\n***.456.789-**\n"
              "Data: 05/03/2025 11:07:09 -03:00\nVerifique em https://validar.iti.gov.br\n\n\f");
    const std::string fonts = run_on("pdffonts", "", *signed_pdf);
    EXPECT_TRUE(fonts.find("+LiberationSans") != std::string::npos) << fonts;
    EXPECT_TRUE(fonts.find("TrueType          WinAnsi          yes yes yes") != std::string::npos)
        << fonts;
    EXPECT_EQ(page_contents(*signed_pdf), page_contents(input));
    // AGENTE_STAMP_OUTPUT=FILE keeps the signed file: the README's image is its page rendered.
    if (std::getenv("AGENTE_STAMP_OUTPUT"))
        std::ofstream(std::getenv("AGENTE_STAMP_OUTPUT"), std::ios::binary) << *signed_pdf;
}

// A word pdftotext finds, in the page as shown (origin at the top-left corner).
struct Word {
    std::string text;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

std::vector<Word> words_of(const std::string& pdf) {
    std::istringstream lines(run_on("pdftotext", "-bbox -enc UTF-8", pdf, "-"));
    std::vector<Word> words;
    for (std::string line; std::getline(lines, line);) {
        Word w;
        char text[256] = {};
        if (std::sscanf(line.c_str(),
                        " <word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">%255[^<]",
                        &w.x0, &w.y0, &w.x1, &w.y1, text) == 5) {
            w.text = text;
            words.push_back(w);
        }
    }
    return words;
}

const Word* find_word(const std::vector<Word>& words, const std::string& text) {
    for (const Word& w : words)
        if (w.text == text) return &w;
    return nullptr;
}

// On pages turned a quarter turn at a time, with a crop box away from the origin, the stamp sits
// in the box asked for on the page as shown and its lines read left to right, top to bottom; a
// name far too long for the box is shrunk to fit, not cut.
TEST(Stamp, SitsWhereAskedOnTurnedAndCroppedPagesWithItsTextUpright) {
    SKIP_WITHOUT_STAMP();
    const agente::StampHolder holder{
        "MARIA DA CONCEIÇÃO DE ALBUQUERQUE CAVALCANTI PESSOA DE MELLO E SOUZA", ""};
    // pdftotext places words on the media box as shown (turned, origin at its top-left corner):
    // the box asked for, [20, 30, 150, 50] on the crop box as shown, lies there at these edges.
    struct Case {
        int rotation;
        double left, top, right, bottom;
    };
    const Case cases[] = {{0, 50, 400, 200, 450},
                          {90, 40, 250, 190, 300},
                          {180, 90, 340, 240, 390},
                          {270, 100, 290, 250, 340},
                          {-90, 100, 290, 250, 340}};
    for (const auto& [rotation, left, top, right, bottom] : cases) {
        SCOPED_TRACE(rotation);
        const std::string input = one_page_pdf(
            "/MediaBox [0 0 400 500] /CropBox [30 20 330 420] /Rotate " + std::to_string(rotation));
        auto signed_pdf = sign_stamped(input, TestSigner().signer(),
                                       {1, std::array{20.0, 30.0, 150.0, 50.0}, true}, holder);
        ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
        expect_valid_signed_pdf(*signed_pdf, "turned");
        EXPECT_EQ(page_contents(*signed_pdf), page_contents(input));

        const auto words = words_of(*signed_pdf);
        ASSERT_EQ(words.size(), 21u);  // the heading's, the name's, the date's and the address's
        for (const Word& w : words) {
            EXPECT_GE(w.x0, left) << w.text;
            EXPECT_LE(w.x1, right) << w.text;
            EXPECT_GE(w.y0, top) << w.text;
            EXPECT_LE(w.y1, bottom) << w.text;
        }
        const Word* first = find_word(words, "Assinado");
        const Word* second = find_word(words, "digitalmente");
        const Word* last = find_word(words, "https://validar.iti.gov.br");
        ASSERT_TRUE(first && second && last);
        EXPECT_NEAR(first->y0, second->y0, 0.5);
        EXPECT_LT(first->x1, second->x0);
        EXPECT_LT(first->y1, last->y0);
    }
}

// Each co-signature with the default box goes above the stamps already on its page: the boxes of
// the page's signature widgets do not meet, and every signature stays valid.
TEST(Stamp, CoSignaturesStackWithoutOverlapAndAllStayValid) {
    SKIP_WITHOUT_STAMP();
    const TestSigner signer;
    std::string pdf = one_page_pdf("/MediaBox [0 0 300 400]");
    for (int k = 0; k < 3; ++k) {
        auto signed_pdf = sign_stamped(pdf, signer.signer());
        ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
        if (k > 0) {
            EXPECT_TRUE(signed_pdf->starts_with(pdf));
        }
        pdf = std::move(*signed_pdf);
    }
    const std::string report = run_on("pdfsig", "", pdf);
    std::size_t valid = 0;
    for (std::size_t at = 0; (at = report.find("Signature is Valid.", at)) != std::string::npos;
         ++at)
        ++valid;
    EXPECT_EQ(valid, 3u) << report;

    QPDF document;
    document.processMemoryFile("signed.pdf", pdf.data(), pdf.size());
    std::vector<std::array<double, 4>> rects;
    QPDFObjectHandle page = document.getAllPages().at(0);
    for (QPDFObjectHandle& annotation : page.getKey("/Annots").getArrayAsVector()) {
        std::array<double, 4> r{};
        for (int i = 0; i < 4; ++i)
            r[i] = annotation.getKey("/Rect").getArrayItem(i).getNumericValue();
        rects.push_back(r);
    }
    ASSERT_EQ(rects.size(), 3u);
    // The first at the default place; each next one above, the same size.
    EXPECT_EQ(rects[0], (std::array{84.0, 36.0, 264.0, 96.0}));
    for (std::size_t i = 1; i < rects.size(); ++i) {
        EXPECT_EQ(rects[i][1], rects[i - 1][3] + agente::STAMP_GAP);
        EXPECT_EQ(rects[i][3] - rects[i][1], agente::DEFAULT_STAMP_HEIGHT);
    }
}

// Requests no stamp can honour are refused with their texts, before anything is signed.
TEST(Stamp, PlacementRefusals) {
    // Two pages: 200 x 200, and 300 x 100 turned a quarter turn (shown 100 wide, 300 high).
    const std::string pdf = classic_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Rotate 90 >>"});
    const std::string outside = "Posição do carimbo fora da página";
    struct Case {
        StampRequest request;
        std::string refusal;  // empty: placed
    };
    using Box = std::array<double, 4>;
    const Case cases[] = {
        {{-1, std::nullopt, false}, "Carimbo inválido"},
        {{0, std::nullopt, true}, "Página do carimbo inexistente: 0"},
        {{3, std::nullopt, true}, "Página do carimbo inexistente: 3"},
        {{-3, std::nullopt, true}, "Página do carimbo inexistente: -3"},
        {{1, std::nullopt, true}, ""},  // the default box, moved left to fit a narrow page
        {{1, Box{0, 0, 200, 200}, true}, ""},
        {{1, Box{0, 0, 200.5, 200}, true}, outside},
        {{1, Box{-1, 0, 20, 20}, true}, outside},
        {{1, Box{10, 10, 0, 20}, true}, outside},
        {{1, Box{10, 10, 20, -5}, true}, outside},
        {{1, Box{10, 190, 20, 20}, true}, outside},
        {{-1, Box{0, 0, 100, 300}, true}, ""},
        {{-1, Box{0, 0, 300, 100}, true}, outside},
        // The default box is wider than the turned page as shown.
        {{2, std::nullopt, true}, outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.page);
        auto document = agente::load_pdf_document(base64(pdf));
        ASSERT_TRUE(document.has_value()) << document.error();
        auto placed = agente::place_stamp(*document->qpdf, c.request);
        if (c.refusal.empty()) {
            EXPECT_TRUE(placed.has_value()) << placed.error();
        } else {
            ASSERT_FALSE(placed.has_value());
            EXPECT_EQ(placed.error(), c.refusal);
        }
    }
}

// The new objects byte for byte, on the rewrite and on the incremental update (a document signed
// once), with a fixed clock, time zone and container. The font file in them is HarfBuzz's subset
// of the font built into the program: a new HarfBuzz or font version rewrites these files.
// AGENTE_UPDATE_EXPECTED=1 rewrites them after a deliberate change of layout.
TEST(StampLayout, MatchesTheExpectedFilesByteForByte) {
    if (!agente::stamp_font_available()) GTEST_SKIP() << "no stamp font in this build";
    const auto signer = fixed_signer({0x30, 0x03, 0x02, 0x01, 0x07});
    const std::string input = simple_pdf("/AcroForm << /Fields [] >>");
    auto signed_once = try_sign(input, signer);
    ASSERT_TRUE(signed_once.has_value()) << signed_once.error();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"stamped_signed.pdf", input}, {"stamped_incremental_signed.pdf", *signed_once}};
    for (const auto& [name, pdf] : cases) {
        SCOPED_TRACE(name);
        auto signed_pdf = sign_stamped(pdf, signer, {1, std::array{10.0, 10.0, 180.0, 60.0}, true});
        ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
        const std::string expected_path = std::string(PDF_EXPECTED_DIR) + "/" + name;
        if (std::getenv("AGENTE_UPDATE_EXPECTED"))
            std::ofstream(expected_path, std::ios::binary) << *signed_pdf;
        EXPECT_EQ(*signed_pdf, read_file(expected_path));
    }
}

// A gray map (PGM, as pdftoppm writes it) read into its size and pixels.
struct GrayMap {
    int width = 0, height = 0;
    std::string pixels;
};

GrayMap read_gray_map(const std::string& bytes) {
    std::istringstream in(bytes);
    std::string magic;
    int maximum = 0;
    GrayMap map;
    in >> magic >> map.width >> map.height >> maximum;
    in.get();
    map.pixels.assign(std::istreambuf_iterator<char>(in), {});
    return map;
}

// The stamp as poppler draws it, against the expected render: glyphs, border and placement, with
// room for a few pixels of anti-aliasing that another poppler or FreeType may draw differently.
TEST(StampLayout, RendersAsTheExpectedImage) {
    SKIP_WITHOUT_STAMP();
    auto signed_pdf = sign_stamped(one_page_pdf("/MediaBox [0 0 300 120]"), TestSigner().signer());
    ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
    // The default box, 84..264 by 36..96, with a margin of 2 points, at 144 dpi.
    TempDir dir("agente-stamp");
    const auto path = dir.write("signed.pdf", *signed_pdf);
    const CommandResult render = run_command("pdftoppm -r 144 -gray -x 164 -y 44 -W 368 -H 128 '" +
                                             path.string() + "' '" + (dir / "box").string() + "'");
    ASSERT_EQ(render.status, 0) << render.output;
    const std::string image = read_file(dir / "box-1.pgm");
    const std::string expected_path = std::string(PDF_EXPECTED_DIR) + "/stamp_box.pgm";
    if (std::getenv("AGENTE_UPDATE_EXPECTED"))
        std::ofstream(expected_path, std::ios::binary) << image;
    const GrayMap got = read_gray_map(image), expected = read_gray_map(read_file(expected_path));
    ASSERT_EQ(got.width, expected.width);
    ASSERT_EQ(got.height, expected.height);
    ASSERT_EQ(got.pixels.size(), expected.pixels.size());
    std::size_t different = 0, inked = 0;
    for (std::size_t i = 0; i < got.pixels.size(); ++i) {
        const int a = static_cast<unsigned char>(got.pixels[i]);
        const int b = static_cast<unsigned char>(expected.pixels[i]);
        if (std::abs(a - b) > 64) ++different;
        if (b < 128) ++inked;
    }
    EXPECT_GT(inked, got.pixels.size() / 20);  // the expected image does show the stamp
    EXPECT_LE(different, got.pixels.size() / 200) << different << " pixels differ";
}

// The lines: a CPF masked but for its middle digits, a CNPJ whole, the date in the offset's local
// time (the day changing with it), and no document line without a document.
TEST(StampText, LinesMaskACpfAndGiveTheLocalDateWithItsOffset) {
    const std::pair<std::string, std::string> documents[] = {
        {"123.456.789-01", "***.456.789-**"},
        {"12.345.678/0001-95", "12.345.678/0001-95"},
        {"1234567", "1234567"},
    };
    for (const auto& [document, shown] : documents)
        EXPECT_EQ(agente::masked_document(document), shown);

    using std::chrono::minutes;
    const std::pair<minutes, std::string> dates[] = {
        {minutes(-180), "Data: 05/03/2025 11:07:09 -03:00"},
        {minutes(0), "Data: 05/03/2025 14:07:09 +00:00"},
        {minutes(570), "Data: 05/03/2025 23:37:09 +09:30"},
        {minutes(-900), "Data: 04/03/2025 23:07:09 -15:00"},
    };
    for (const auto& [offset, line] : dates)
        EXPECT_EQ(agente::stamp_date_line(SIGNING_TIME, offset), line);

    EXPECT_EQ(agente::stamp_lines({"EMPRESA LTDA", ""}, SIGNING_TIME, minutes(-180)),
              (std::vector<std::string>{"Assinado digitalmente por", "EMPRESA LTDA",
                                        "Data: 05/03/2025 11:07:09 -03:00",
                                        "Verifique em https://validar.iti.gov.br"}));
}

}  // namespace
