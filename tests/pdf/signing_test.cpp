// Signs PDFs made by different producers and checks each output with pdfsig, qpdf --check and
// openssl cms, then looks at the structure the signature added.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <qpdf/QPDF.hh>

#include "assinatura/pdf/sign_pdf_document.hpp"
#include "assinatura/pdf/strict_reading.hpp"
#include "support.hpp"

namespace {

using namespace agente::testing::pdf;
using Clock = std::chrono::system_clock;

std::string sign(const std::string& pdf, const agente::ContainerSigner& signer) {
    auto signed_pdf = try_sign(pdf, signer);
    if (!signed_pdf) throw std::runtime_error(signed_pdf.error());
    return *signed_pdf;
}

std::unique_ptr<QPDF> open(const std::string& pdf) {
    auto q = std::make_unique<QPDF>();
    q->setSuppressWarnings(true);
    q->processMemoryFile("signed", pdf.data(), pdf.size());
    return q;
}

// The signature fields of the signed file's form, by name, and the object count it had.
struct Outcome {
    std::string pdf;
    std::unique_ptr<QPDF> q;
};

std::string content_stream(std::size_t zeros) {
    return "<< /Length " + std::to_string(zeros) + " >>\nstream\n" + std::string(zeros, '0') +
           "\nendstream";
}

struct Producer {
    std::string name;
    std::function<std::string()> make;
    // Checks on the loaded output beyond the validators.
    std::function<void(const std::string& pdf, QPDF& out)> check;
};

QPDFObjectHandle widget_of_first_page(QPDF& q) {
    QPDFObjectHandle annots =
        q.getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(0).getKey("/Annots");
    EXPECT_TRUE(annots.isArray());
    return annots.getArrayItem(annots.getArrayNItems() - 1);
}

void expect_new_acroform(const std::string& pdf, QPDF& q, int n) {
    QPDFObjectHandle acroform = q.getRoot().getKey("/AcroForm");
    ASSERT_TRUE(acroform.isIndirect());
    EXPECT_EQ(acroform.getObjectID(), n + 3);
    EXPECT_NE(pdf.find(std::to_string(n + 3) + " 0 obj\n<< /Fields [" + std::to_string(n + 1) +
                       " 0 R] /SigFlags 3 >>"),
              std::string::npos);
}

const std::vector<Producer>& producers() {
    static const std::vector<Producer> list = {
        {"classic_table", [] { return simple_pdf(); },
         [](const std::string& pdf, QPDF& q) {
             EXPECT_NE(pdf.find("\nxref\n0 7\n"), std::string::npos);
             EXPECT_NE(pdf.find("trailer\n<< /Root 1 0 R /Size 7 >>"), std::string::npos);
             expect_new_acroform(pdf, q, 3);
             QPDFObjectHandle widget = widget_of_first_page(q);
             EXPECT_EQ(widget.getObjectID(), 4);
             EXPECT_EQ(widget.getKey("/P").getObjectID(), 3);
             EXPECT_EQ(widget.getKey("/T").getUTF8Value(), "Signature1");
         }},
        {"object_streams", [] { return through_qpdf(simple_pdf(), "--object-streams=generate"); },
         [](const std::string& pdf, QPDF& q) {
             EXPECT_EQ(pdf.find("/ObjStm"), std::string::npos);
             EXPECT_EQ(pdf.find("\nxref\n"), std::string::npos);
             // The input's objects 1-5 (two of them its object and cross-reference streams):
             // N = 5, field 6, signature 7, AcroForm 8, the new cross-reference stream 9.
             EXPECT_NE(pdf.find("9 0 obj\n<<"), std::string::npos);
             EXPECT_EQ(q.getTrailer().getKey("/Size").getIntValue(), 10);
             EXPECT_FALSE(q.getTrailer().hasKey("/Filter"));
             EXPECT_FALSE(q.getTrailer().hasKey("/DecodeParms"));
             EXPECT_FALSE(q.getTrailer().hasKey("/Prev"));
             EXPECT_NE(pdf.find("/Index [0 10]"), std::string::npos);
             EXPECT_NE(pdf.find("/Length 70"), std::string::npos);
             EXPECT_NE(pdf.find("/W [1 4 2]"), std::string::npos);
         }},
        {"linearized",
         [] { return through_qpdf(simple_pdf("", "", {content_stream(10)}), "--linearize"); },
         [](const std::string& pdf, QPDF& q) {
             EXPECT_EQ(pdf.find("/Linearized"), std::string::npos);
             EXPECT_FALSE(q.isLinearized());
             EXPECT_FALSE(q.getTrailer().hasKey("/Prev"));
         }},
        {"incremental_update",
         [] {
             std::string base = simple_pdf("", "/Contents 4 0 R", {content_stream(4)});
             return incremental_update(
                 base,
                 {{3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 5 0 R >>"},
                  {5, "<< /Length 2 >>\nstream\nq \nendstream"}},
                 6);
         },
         [](const std::string& pdf, QPDF& q) {
             EXPECT_EQ(pdf.find("/Prev"), std::string::npos);
             EXPECT_EQ(pdf.find("%%EOF"), pdf.size() - 5);  // one revision
             QPDFObjectHandle page = q.getObject(3, 0);
             EXPECT_EQ(page.getKey("/MediaBox").getArrayItem(2).getIntValue(), 300);
             EXPECT_EQ(widget_of_first_page(q).getObjectID(), 6);
         }},
        {"acroform_direct_in_catalog",
         [] {
             return simple_pdf("/AcroForm << /Fields [4 0 R] /DA (/Helv 0 Tf) >>", "",
                               {"<< /FT /Tx /T (Nome) >>"});
         },
         [](const std::string& pdf, QPDF& q) {
             expect_new_acroform(pdf, q, 4);
             EXPECT_FALSE(q.getRoot().getKey("/AcroForm").hasKey("/DA"));
         }},
        {"acroform_indirect_fields_direct",
         [] {
             return simple_pdf("/AcroForm 4 0 R", "/Annots [5 0 R]",
                               {"<< /Fields [5 0 R 6 0 R] /SigFlags 1 >>",
                                "<< /Type /Annot /Subtype /Widget /FT /Tx /T (Signature1) "
                                "/Rect [0 0 10 10] /P 3 0 R >>",
                                "<< /FT /Tx /T (Grupo) /Kids [7 0 R] >>",
                                "<< /FT /Tx /T (Signature2) /Parent 6 0 R >>"});
         },
         [](const std::string& pdf, QPDF& q) {
             // "Signature1" is taken; "Grupo.Signature2" is another name, so "Signature2" is free.
             QPDFObjectHandle acroform = q.getRoot().getKey("/AcroForm");
             EXPECT_EQ(acroform.getObjectID(), 4);
             EXPECT_EQ(acroform.getKey("/Fields").unparse(), "[ 5 0 R 6 0 R 8 0 R ]");
             EXPECT_EQ(acroform.getKey("/SigFlags").getIntValue(), 3);
             EXPECT_EQ(q.getObject(8, 0).getKey("/T").getUTF8Value(), "Signature2");
             EXPECT_EQ(q.getObject(3, 0).getKey("/Annots").unparse(), "[ 5 0 R 8 0 R ]");
             EXPECT_EQ(pdf.find("10 0 obj"), std::string::npos);  // no AcroForm of our own
             EXPECT_NE(pdf.find("\nxref\n0 10\n"), std::string::npos);
         }},
        {"acroform_indirect_fields_indirect",
         [] {
             return simple_pdf("/AcroForm 4 0 R", "/Annots 6 0 R",
                               {"<< /Fields 5 0 R >>", "[]", "[]"});
         },
         [](const std::string& pdf, QPDF& q) {
             EXPECT_EQ(q.getObject(4, 0).getKey("/Fields").unparse(), "[ 7 0 R ]");
             // The page's Annots array is referred to: the widget is appended there.
             EXPECT_EQ(q.getObject(6, 0).unparseResolved(), "[ 7 0 R ]");
             EXPECT_NE(pdf.find("/Annots 6 0 R"), std::string::npos);
         }},
        {"acroform_reference_to_a_number", [] { return simple_pdf("/AcroForm 4 0 R", "", {"7"}); },
         [](const std::string& pdf, QPDF& q) {
             // Left alone: the field is registered in no form, and no AcroForm is created.
             EXPECT_EQ(q.getRoot().getKey("/AcroForm").getObjectID(), 4);
             EXPECT_EQ(q.getObject(4, 0).getIntValue(), 7);
             EXPECT_EQ(pdf.find("7 0 obj"), std::string::npos);
             EXPECT_EQ(widget_of_first_page(q).getObjectID(), 5);
         }},
        {"acroform_reference_to_nothing", [] { return simple_pdf("/AcroForm 4 0 R"); },
         [](const std::string& pdf, QPDF& q) {
             EXPECT_TRUE(q.getRoot().getKey("/AcroForm").isNull());
             EXPECT_NE(pdf.find("\nxref\n0 7\n"), std::string::npos);  // N counts the reference
             EXPECT_EQ(widget_of_first_page(q).getObjectID(), 5);
         }},
        {"stream_of_20000_zeros",
         [] { return simple_pdf("/Extra 4 0 R", "", {content_stream(20000)}); },
         [](const std::string& pdf, QPDF&) {
             EXPECT_NE(pdf.find("stream\n" + std::string(20000, '0') + "\nendstream"),
                       std::string::npos);
         }},
        {"signed_before", [] { return sign(simple_pdf(), TestSigner().signer()); },
         [](const std::string&, QPDF& q) {
             QPDFObjectHandle fields = q.getRoot().getKey("/AcroForm").getKey("/Fields");
             ASSERT_EQ(fields.getArrayNItems(), 2);
             EXPECT_EQ(fields.getArrayItem(0).getKey("/T").getUTF8Value(), "Signature1");
             EXPECT_EQ(fields.getArrayItem(1).getKey("/T").getUTF8Value(), "Signature2");
         }},
        {"damaged_xref_table",
         [] {
             std::string pdf = simple_pdf();
             // Every offset in the table off by two: qpdf rebuilds the table by scanning.
             const std::size_t xref = pdf.find("xref\n0 4\n");
             for (std::size_t at = pdf.find(" 00000 n", xref); at != std::string::npos;
                  at = pdf.find(" 00000 n", at + 1))
                 pdf[at - 1] = static_cast<char>(pdf[at - 1] + 2);
             return pdf;
         },
         [](const std::string&, QPDF& q) { EXPECT_EQ(q.getObjectCount(), 6u); }},
    };
    return list;
}

void PrintTo(const Producer& producer, std::ostream* out) {
    *out << producer.name;
}

class ProducerTest : public ::testing::TestWithParam<Producer> {};

TEST_P(ProducerTest, SignedOutputPassesValidatorsAndHasTheSignatureStructure) {
    const Producer& producer = GetParam();
    const std::string pdf = sign(producer.make(), TestSigner().signer());
    expect_valid_signed_pdf(pdf, producer.name);
    EXPECT_TRUE(pdf.starts_with("%PDF-1."));
    EXPECT_NE(pdf.find("/M (20250305140709+00'00')"), std::string::npos);
    // A signed input gets an incremental update, which ends with an end-of-line.
    EXPECT_TRUE(pdf.ends_with(producer.name == "signed_before" ? "%%EOF\n" : "\n%%EOF"));
    auto q = open(pdf);
    producer.check(pdf, *q);
}

INSTANTIATE_TEST_SUITE_P(Producers, ProducerTest, ::testing::ValuesIn(producers()),
                         [](const auto& info) { return info.param.name; });

// `pdf` (a classic_pdf) with the table's entry for `number` pointing at offset 0: qpdf cannot read
// that object.
std::string with_offset_zeroed(std::string pdf, int number) {
    const std::size_t entries = pdf.find('\n', pdf.rfind("\nxref\n") + 6) + 1;
    pdf.replace(entries + 20 * static_cast<std::size_t>(number), 10, std::string(10, '0'));
    return pdf;
}

// A new field must be listed where readers look for signatures: in the catalog's form or among a
// page's widgets. When the form is a reference to something else and no page can be read, the
// document is refused, whether it is rewritten or updated.
TEST(FieldPlacement, AFieldNoReaderCouldListIsRefused) {
    const std::string refused =
        "Erro ao gerar PDF temporário: o campo de assinatura não pode ser posto em um "
        "formulário nem em uma página (o /AcroForm do catálogo não é um dicionário e nenhuma "
        "página pôde ser lida)";
    struct Row {
        std::string name;
        std::string input;
        bool signs;
    };
    const std::vector<Row> rows = {
        {"form_not_a_dictionary_no_page",
         with_offset_zeroed(simple_pdf("/AcroForm 4 0 R", "", {"7"}), 2), false},
        {"signed_form_not_a_dictionary_no_page",
         with_offset_zeroed(
             simple_pdf("/AcroForm 4 0 R /Perms << /UR3 5 0 R >>", "", {"7", "<< /Type /Sig >>"}),
             2),
         false},
        // A form is made: the field is listed although it is on no page.
        {"no_form_no_page", with_offset_zeroed(simple_pdf(), 2), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto digest_seen = std::make_shared<std::vector<std::uint8_t>>();
        auto result = try_sign(
            row.input, row.signs ? TestSigner().signer() : fixed_signer({0x30, 0x00}, digest_seen));
        if (!row.signs) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), refused);
            EXPECT_TRUE(digest_seen->empty());
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        // The catalog still names the page tree that could not be read: qpdf --check reports it.
        expect_valid_signed_pdf(*result, row.name, false);
        auto q = open(*result);
        EXPECT_EQ(q->getRoot().getKey("/AcroForm").getKey("/Fields").getArrayNItems(), 1);
    }
}

// The check every output passes before the signer is asked: it opens without repair, and its
// newest section leads to the catalog and to the new field with its signature dictionary.
TEST(ReopenCheck, RefusesAnOutputThatDoesNotOpenAgain) {
    const std::string pdf = sign(simple_pdf(), TestSigner().signer());
    const QPDFObjGen field(4, 0);  // N = 3: the field is object 4
    std::string startxref_zeroed = pdf;
    startxref_zeroed.replace(pdf.rfind("startxref\n") + 10, std::string::npos, "0\n%%EOF");
    std::string catalog_lost = pdf;
    catalog_lost.replace(catalog_lost.rfind("/Root 1 0 R"), 11, "/Root 9 0 R");
    const std::string failure = "Erro ao gerar PDF temporário: o arquivo gerado não abre: ";
    const std::vector<std::tuple<std::string, std::string, QPDFObjGen, std::string>> rows = {
        {"as_written", pdf, field, ""},
        {"startxref_zeroed", startxref_zeroed, field, failure + "can't find startxref"},
        {"catalog_lost", catalog_lost, field, failure + "catálogo não encontrado"},
        {"not_the_field", pdf, QPDFObjGen(3, 0), failure + "campo de assinatura não encontrado"},
    };
    for (const auto& [name, bytes, object, error] : rows) {
        SCOPED_TRACE(name);
        auto checked = agente::check_reopens(bytes, object);
        if (error.empty())
            EXPECT_TRUE(checked.has_value()) << checked.error();
        else
            EXPECT_EQ(checked.error(), error);
    }
}

}  // namespace

namespace {

// The whole signed file of a fixed document, signing time and container, byte for byte.
// AGENTE_UPDATE_EXPECTED=1 rewrites the expected file after a deliberate change of layout.
TEST(SignedLayout, MatchesTheExpectedFileByteForByte) {
    const std::string input = agente::testing::pdf::simple_pdf(
        "/AcroForm << /Fields [] >>", "/Contents 4 0 R /Annots [] /T (x\\) y) /H <0001>",
        {"<< /Length 8 >>\nstream\nBT ET q \nendstream"});
    const std::string expected_path = std::string(PDF_EXPECTED_DIR) + "/classic_signed.pdf";
    auto signed_pdf = agente::testing::pdf::try_sign(
        input, agente::testing::pdf::fixed_signer({0x30, 0x03, 0x02, 0x01, 0x07}));
    ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
    if (std::getenv("AGENTE_UPDATE_EXPECTED")) {
        std::ofstream(expected_path, std::ios::binary) << *signed_pdf;
    }
    EXPECT_EQ(*signed_pdf, agente::testing::pdf::read_file(expected_path));
}

// A signed document given a second signature, in each cross-reference form, byte for byte: the
// incremental update's objects, section and trailer. The table input is the agent's own signed
// output (its form direct in the catalog, no end-of-line after %%EOF); the stream input counts as
// signed by its Perms, has no form (one is made) and an Annots array of its own.
TEST(SignedLayout, IncrementalUpdateMatchesTheExpectedFilesByteForByte) {
    using namespace agente::testing::pdf;
    const auto signer = fixed_signer({0x30, 0x03, 0x02, 0x01, 0x07});
    auto signed_once = try_sign(simple_pdf("/AcroForm << /Fields [] >>"), signer);
    ASSERT_TRUE(signed_once.has_value()) << signed_once.error();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"incremental_signed.pdf", *signed_once},
        {"incremental_stream_signed.pdf",
         xref_stream_pdf({"<< /Type /Catalog /Pages 2 0 R /Perms << /UR3 5 0 R >> >>",
                          "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots 4 0 R >>",
                          "[]", "<< /Type /Sig >>"})},
    };
    for (const auto& [name, input] : cases) {
        SCOPED_TRACE(name);
        const std::string expected_path = std::string(PDF_EXPECTED_DIR) + "/" + name;
        auto signed_pdf = try_sign(input, signer);
        ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
        ASSERT_TRUE(signed_pdf->starts_with(input));
        if (std::getenv("AGENTE_UPDATE_EXPECTED")) {
            std::ofstream(expected_path, std::ios::binary) << *signed_pdf;
        }
        EXPECT_EQ(*signed_pdf, read_file(expected_path));
    }
}

}  // namespace
