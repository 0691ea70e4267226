// The document input steps and what becomes of bad input: each case ends with its error text or
// a valid signed PDF, never a crash or a partly signed file.
#include <gtest/gtest.h>

#include <random>

#include "assinatura/pdf/document_input.hpp"
#include "support.hpp"
#include "utils/base64.hpp"

namespace {

using namespace pdftest;

struct Rejected {
    std::string name;
    std::string text;  // the request's document text, as sent
    std::string error;
    bool traced;  // whether the size trace comes before the failure
};

void PrintTo(const Rejected& c, std::ostream* out) {
    *out << c.name;
}

class RejectedInput : public testing::TestWithParam<Rejected> {};

TEST_P(RejectedInput, FailsWithItsTextAndTracesOnlyAfterTheCheck) {
    const Rejected& c = GetParam();
    StderrCapture capture;
    auto document = agente::load_pdf_document(c.text);
    const std::string trace = capture.text();
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error(), c.error);
    if (c.traced)
        EXPECT_EQ(trace,
                  "PDF válido detectado (" + std::to_string(unbase64(c.text).size()) + " bytes)\n");
    else
        EXPECT_EQ(trace, "");
}

std::string encrypted(const std::string& user_password) {
    return through_qpdf(simple_pdf(), "--encrypt " + user_password + " dono 256 --");
}

const char kNoTrailer[] =
    "Erro ao carregar PDF: unable to find trailer dictionary while recovering damaged file";

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedInput,
    testing::Values(
        Rejected{"not_base64", "JVBERi0x*",
                 "Erro ao decodificar PDF Base64: " + agente::base64_decode("JVBERi0x*").error(),
                 false},
        Rejected{"bad_padding", "JVBERg=",
                 "Erro ao decodificar PDF Base64: " + agente::base64_decode("JVBERg=").error(),
                 false},
        Rejected{"three_bytes", base64("%PD"),
                 "Os dados decodificados não parecem ser um PDF válido.", false},
        Rejected{"empty", "", "Os dados decodificados não parecem ser um PDF válido.", false},
        Rejected{"not_a_pdf", base64("PK\x03\x04 zip"),
                 "Os dados decodificados não parecem ser um PDF válido.", false},
        Rejected{"header_not_at_start", base64(" %PDF-1.7\n"),
                 "Os dados decodificados não parecem ser um PDF válido.", false},
        Rejected{"pdf_marker_alone", base64("%PDF"), kNoTrailer, true},
        Rejected{"garbage_after_header", base64("%PDF-1.7\n\x01\x02 garbage ]]>> obj\n"),
                 kNoTrailer, true},
        Rejected{"encrypted_empty_password", base64(encrypted("\"\"")),
                 "Erro ao carregar PDF: documento criptografado não é suportado", true},
        Rejected{"encrypted_with_password", base64(encrypted("segredo")),
                 "Erro ao carregar PDF: documento criptografado não é suportado", true}),
    [](const auto& info) { return info.param.name; });

TEST(DocumentInput, TracesTheSizeAndKeepsQpdfWarningsOffTheConsole) {
    std::string damaged = simple_pdf();
    damaged.replace(damaged.find("startxref\n") + 10, 3, "999");  // qpdf repairs, with warnings
    StderrCapture capture;
    auto document = agente::load_pdf_document(base64(damaged));
    EXPECT_EQ(capture.text(),
              "PDF válido detectado (" + std::to_string(damaged.size()) + " bytes)\n");
    ASSERT_TRUE(document.has_value()) << document.error();
    EXPECT_TRUE(document->qpdf->getRoot().isDictionary());
}

TEST(BadInput, TruncatedFilesFailWithTheLoadTextOrSignValidly) {
    const std::string whole =
        through_qpdf(simple_pdf("", "", {"<< /Length 3 >>\nstream\nq Q\nendstream"}),
                     "--object-streams=generate");
    const TestSigner signer;
    for (std::size_t size : {9ul, 40ul, whole.size() / 2, whole.size() - 30, whole.size() - 6}) {
        SCOPED_TRACE("truncated to " + std::to_string(size));
        auto signed_pdf = try_sign(whole.substr(0, size), signer.signer());
        if (signed_pdf)
            expect_valid_signed_pdf(*signed_pdf, "truncated");
        else
            EXPECT_TRUE(signed_pdf.error().starts_with("Erro ao carregar PDF: "))
                << signed_pdf.error();
    }
}

TEST(BadInput, StructuralFailuresOfTheDocumentHaveTheirTexts) {
    const std::vector<std::string> pages = {"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                            "<< /Type /Page /Parent 2 0 R >>"};
    auto with_catalog = [&](const std::string& catalog) {
        std::vector<std::string> bodies{catalog};
        bodies.insert(bodies.end(), pages.begin(), pages.end());
        return bodies;
    };
    const struct {
        std::string name, pdf, error;
    } cases[] = {
        {"no_root", classic_pdf(with_catalog("<< /Type /Catalog /Pages 2 0 R >>"), "/Info 1 0 R"),
         "Trailer não possui chave Root"},
        {"root_direct",
         classic_pdf(with_catalog("<< /Type /Catalog /Pages 2 0 R >>"),
                     "/Root << /Type /Catalog /Pages 2 0 R >>"),
         "Root não é uma referência"},
        {"root_not_dictionary", classic_pdf(with_catalog("42")), "Catálogo não é um dicionário"},
        {"root_is_a_stream", classic_pdf(with_catalog("<< /Length 1 >>\nstream\nx\nendstream")),
         "Catálogo não é um dicionário"},
        {"root_missing",
         classic_pdf(with_catalog("<< /Type /Catalog /Pages 2 0 R >>"), "/Root 9 0 R"),
         "Erro ao obter objeto catálogo: A required object was not found"},
        {"root_reference_loop", classic_pdf({"2 0 R", "1 0 R"}), "Catálogo não é um dicionário"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string trace;
        auto result = try_sign(c.pdf, fixed_signer({0x30, 0x00}), &trace);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(trace.find("PDF assinado"), std::string::npos);
    }
}

TEST(BadInput, LoopsInThePageTreeAndFieldKidsStillSign) {
    const std::string pdf = classic_pdf(
        {"<< /Type /Catalog /Pages 2 0 R /AcroForm 4 0 R >>",
         "<< /Type /Pages /Kids [2 0 R 1 0 R 3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>", "<< /Fields [5 0 R] >>",
         "<< /T (Signature1) /Kids [5 0 R 6 0 R] >>", "<< /Parent 5 0 R /Kids [5 0 R] >>"});
    auto signed_pdf = try_sign(pdf, TestSigner().signer());
    ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
    // qpdf --check reports the input's own loop in the page tree, so it is left out here.
    expect_valid_signed_pdf(*signed_pdf, "loops", false);
    EXPECT_NE(signed_pdf->find("/T (Signature2) /V 8 0 R /P 3 0 R"), std::string::npos);
}

TEST(BadInput, APdfOfOneAndAHalfMegabytesSigns) {
    std::string data(1'500'000, '\0');
    std::mt19937 random(7);
    for (char& c : data) c = static_cast<char>(random());
    const std::string pdf = simple_pdf(
        "/Extra 4 0 R", "",
        {"<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream"});
    std::string trace;
    auto signed_pdf = try_sign(pdf, TestSigner().signer(), &trace);
    ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
    expect_valid_signed_pdf(*signed_pdf, "large");
    EXPECT_NE(signed_pdf->find(data), std::string::npos);  // binary stream data copied as it was
    EXPECT_EQ(trace, "PDF válido detectado (" + std::to_string(pdf.size()) +
                         " bytes)\nPDF assinado com sucesso!\n");
}

}  // namespace

namespace {

TEST(BadInput, AHugeObjectNumberDoesNotMakeAHugeFile) {
    using namespace pdftest;
    const std::string pdf = simple_pdf("/Extra 8000000 0 R");
    for (const std::string& input : {pdf, through_qpdf(pdf, "--object-streams=generate")}) {
        auto signed_pdf = try_sign(input, TestSigner().signer());
        ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
        EXPECT_LT(signed_pdf->size(), 40'000u);
        expect_valid_signed_pdf(*signed_pdf, "huge object number");
    }
    auto signed_pdf = try_sign(pdf, fixed_signer({0x30, 0}));
    EXPECT_NE(signed_pdf->find("/T (Signature1) /V 8000002 0 R"), std::string::npos);
    EXPECT_NE(signed_pdf->find("\nxref\n0 4\n"), std::string::npos);
    EXPECT_NE(signed_pdf->find(" n \n8000001 3\n"), std::string::npos);
    EXPECT_EQ(try_sign(simple_pdf("/Extra 2147483646 0 R"), fixed_signer({0x30, 0})).error(),
              "Erro ao gerar PDF temporário: max object id is too high to create new objects");
}

}  // namespace

namespace {

TEST(BadInput, DeepNestingAndADeepPageTreeEndWithoutACrash) {
    using namespace pdftest;
    const std::string nested_arrays = std::string(200'000, '[') + std::string(200'000, ']');
    std::string nested_dicts;
    for (int i = 0; i < 50'000; ++i) nested_dicts += "<< /A ";
    nested_dicts += "1";
    for (int i = 0; i < 50'000; ++i) nested_dicts += " >>";
    std::vector<std::string> tree = {"<< /Type /Catalog /Pages 2 0 R >>"};
    const int depth = 20'000;
    for (int i = 0; i < depth; ++i)
        tree.push_back("<< /Type /Pages /Kids [" + std::to_string(i + 3) + " 0 R] /Count 1 >>");
    tree.push_back("<< /Type /Page /MediaBox [0 0 10 10] >>");

    for (const std::string& pdf :
         {simple_pdf("/Deep 4 0 R", "", {nested_arrays}),
          simple_pdf("/Deep 4 0 R", "", {nested_dicts}), classic_pdf(tree)}) {
        auto signed_pdf = try_sign(pdf, fixed_signer({0x30, 0x00}));
        ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
        EXPECT_TRUE(signed_pdf->ends_with("%%EOF"));
    }
    // The widget sits on the one page, at the bottom of the tree.
    auto signed_tree = try_sign(classic_pdf(tree), fixed_signer({0x30, 0x00}));
    EXPECT_NE(signed_tree->find("/P " + std::to_string(depth + 2) + " 0 R"), std::string::npos);
}

}  // namespace
