// The document input steps and what becomes of bad input: each case ends with its error text or
// a valid signed PDF, never a crash or a partly signed file.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>

#include <zlib.h>

#include "assinatura/pdf/document_input.hpp"
#include "assinatura/pdf/input_bounds.hpp"
#include "support.hpp"
#include "utils/base64.hpp"

namespace {

using namespace agente::testing::pdf;

struct Rejected {
    std::string name;
    std::string text;  // the request's document text, as sent
    std::string error;
    bool traced;  // whether the size trace comes before the failure
    // When set, the text is instead a PDF encrypted with this user password, made in the test.
    std::optional<std::string> encrypted_with = std::nullopt;
};

void PrintTo(const Rejected& c, std::ostream* out) {
    *out << c.name;
}

class RejectedInput : public ::testing::TestWithParam<Rejected> {};

std::string encrypted(const std::string& user_password) {
    return through_qpdf(simple_pdf(), {"--encrypt", user_password, "dono", "256", "--"});
}

TEST_P(RejectedInput, FailsWithItsTextAndTracesOnlyAfterTheCheck) {
    const Rejected& c = GetParam();
    const std::string text = c.encrypted_with ? base64(encrypted(*c.encrypted_with)) : c.text;
    StderrCapture capture;
    auto document = agente::load_pdf_document(text);
    const std::string trace = capture.text();
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error(), c.error);
    if (c.traced)
        EXPECT_EQ(trace,
                  "PDF válido detectado (" + std::to_string(unbase64(text).size()) + " bytes)\n");
    else
        EXPECT_EQ(trace, "");
}

const char NO_TRAILER[] =
    "Erro ao carregar PDF: unable to find trailer dictionary while recovering damaged file";

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedInput,
    ::testing::Values(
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
        Rejected{"pdf_marker_alone", base64("%PDF"), NO_TRAILER, true},
        Rejected{"garbage_after_header", base64("%PDF-1.7\n\x01\x02 garbage ]]>> obj\n"),
                 NO_TRAILER, true},
        Rejected{"encrypted_empty_password", "",
                 "Erro ao carregar PDF: documento criptografado não é suportado", true, ""},
        Rejected{"encrypted_with_password", "",
                 "Erro ao carregar PDF: documento criptografado não é suportado", true, "segredo"}),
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
    for (std::size_t size :
         {std::size_t{9}, std::size_t{40}, whole.size() / 2, whole.size() - 30, whole.size() - 6}) {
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
    using namespace agente::testing::pdf;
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
    using namespace agente::testing::pdf;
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

namespace {

using namespace agente::testing::pdf;

const std::vector<std::string> PAGES = {"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"};

std::vector<std::string> with_pages(const std::string& catalog,
                                    std::vector<std::string> more = {}) {
    std::vector<std::string> bodies{catalog};
    bodies.insert(bodies.end(), PAGES.begin(), PAGES.end());
    bodies.insert(bodies.end(), more.begin(), more.end());
    return bodies;
}

// Sizes and offsets the file declares are claims; the writer sizes its buffer from what qpdf read.
TEST(BadInput, DeclaredLengthsAndOffsetsFarBeyondTheDataSignValidly) {
    const std::string stream = "<< /Length 99999999999 >>\nstream\nq Q\nendstream";
    const std::string declared_length =
        classic_pdf(with_pages("<< /Type /Catalog /Pages 2 0 R /Extra 4 0 R >>", {stream}));
    std::string far_offset =
        classic_pdf(with_pages("<< /Type /Catalog /Pages 2 0 R /Extra 4 0 R >>", {"(x)"}));
    // The fourth object's entry (after the free entry and three others) points 9 GB away.
    far_offset.replace(far_offset.find("xref\n0 5\n") + 9 + 4 * 20, 10, "9999999999");
    for (const auto& [name, pdf] :
         {std::pair{"declared length", declared_length}, std::pair{"offset", far_offset}}) {
        SCOPED_TRACE(name);
        EXPECT_LT(pdf.size(), 1000u);
        auto signed_pdf = try_sign(pdf, TestSigner().signer());
        ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
        expect_valid_signed_pdf(*signed_pdf, name);
        EXPECT_LT(signed_pdf->size(), 40'000u);
    }
}

// One bound on the input's highest object number serves every path: the new objects, the
// cross-reference stream and Size all fit in an int above it.
TEST(BadInput, TheHighestObjectNumberHasOneBoundForTablesAndStreams) {
    const std::string too_high =
        "Erro ao gerar PDF temporário: max object id is too high to create new objects";
    using Maker = std::function<std::string(const std::vector<std::string>&, const std::string&)>;
    const Maker makers[] = {
        [](const auto& bodies, const auto& trailer) { return classic_pdf(bodies, trailer); },
        xref_stream_pdf};
    for (const Maker& make : makers) {
        for (const char* number : {"2147483643", "2147483646", "2147483647"}) {
            SCOPED_TRACE(number);
            auto pdf = make(
                with_pages(
                    std::string("<< /Type /Catalog /Pages 2 0 R /Extra ") + number + " 0 R >>", {}),
                "/Root 1 0 R");
            auto result = try_sign(pdf, fixed_signer({0x30, 0}));
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), too_high);
        }
        auto highest =
            make(with_pages("<< /Type /Catalog /Pages 2 0 R /Extra 2147483642 0 R >>", {}),
                 "/Root 1 0 R");
        auto signed_pdf = try_sign(highest, TestSigner().signer());
        ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
        EXPECT_NE(signed_pdf->find("/V 2147483644 0 R"), std::string::npos);
        // pdfsig cannot read numbers this high; qpdf can.
        TempDir dir;
        const CommandResult check =
            run_qpdf({"--check", dir.write("signed.pdf", *signed_pdf).string()});
        EXPECT_EQ(check.status, 0) << check.output;
    }
}

// qpdf sizes predictor rows from the decode parameters before it reads the data: rows no data of
// this size could fill are refused before qpdf decodes anything.
TEST(BadInput, DecodeParametersWithAbsurdRowsAreRefusedBeforeLoading) {
    const std::string prefix = "Erro ao carregar PDF: ";
    const struct {
        std::string parameters, error;
    } cases[] = {
        {"/Predictor 15 /Columns 2147483647 /Colors 255 /BitsPerComponent 16",
         "parâmetros de decodificação (/Columns 2147483647, /Colors 255, /BitsPerComponent 16) "
         "descrevem linhas maiores do que este arquivo pode conter"},
        {"/Predictor 12 /Col#75mns 90000000",
         "parâmetros de decodificação (/Columns 90000000, /Colors 1, /BitsPerComponent 8) "
         "descrevem linhas maiores do que este arquivo pode conter"},
        {"/Predictor 12 /Columns 5 /BitsPerComponent -8",
         "parâmetros de decodificação (/Columns 5, /Colors 1, /BitsPerComponent 1099511627776) "
         "descrevem linhas maiores do que este arquivo pode conter"},
        {"/Predictor 12 /Columns 5 /Colors 4 0 R",
         "parâmetro /Colors de decodificação dado por referência"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        const std::string pdf = xref_stream_pdf(
            with_pages("<< /Type /Catalog /Pages 2 0 R >>"),
            "/Root 1 0 R /Filter /FlateDecode /DecodeParms << " + c.parameters + " >>");
        EXPECT_LT(pdf.size(), 1000u);
        auto result = try_sign(pdf, fixed_signer({0x30, 0}));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), prefix + c.error);
    }
    // Ordinary parameters, as qpdf writes them, load.
    const std::string ordinary =
        through_qpdf(simple_pdf("", "", {"<< /Length 3 >>\nstream\nq Q\nendstream"}),
                     "--object-streams=generate");
    ASSERT_NE(ordinary.find("/Predictor 12"), std::string::npos);
    auto signed_pdf = try_sign(ordinary, TestSigner().signer());
    ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
}

}  // namespace

namespace {

using namespace agente::testing::pdf;

// A catalog whose "1 0 obj" does not start its line: the table's offset finds it, but qpdf's
// repair, which looks for objects at line starts, does not. The entry of object 4 points at
// object 3, so reading it makes qpdf rebuild the table after the catalog was read.
std::string catalog_lost_by_repair() {
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> offsets;
    auto add = [&](const std::string& lead, int number, const std::string& body) {
        out += lead;
        offsets.push_back(out.size());
        out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    };
    add("x ", 1, "<< /Type /Catalog /Pages 2 0 R >>");
    add("", 2, PAGES[0]);
    add("", 3, PAGES[1]);
    add("", 4, "(x)");
    offsets[3] = offsets[2];
    const std::size_t xref = out.size();
    out += "xref\n0 5\n0000000000 65535 f \n";
    char line[32];
    for (std::size_t offset : offsets) {
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    return out + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
}

TEST(BadInput, ACatalogTheRepairedTableNoLongerListsIsAFailureNotAnUnreadableFile) {
    auto result = try_sign(catalog_lost_by_repair(), fixed_signer({0x30, 0}));
    ASSERT_FALSE(result.has_value()) << "signed: " << result->substr(0, 2000);
    EXPECT_EQ(result.error(),
              "Erro ao gerar PDF temporário: object 1 0 is referred to but not among the objects "
              "written");
}

}  // namespace

namespace {

using namespace agente::testing::pdf;

std::string deflated(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
    out.resize(size);
    return out;
}

struct Structure {
    std::size_t object_padding = 0;  // spaces after the packed object, in the decoded data
    std::size_t xref_padding = 0;    // zero bytes after the table's entries, in the decoded data
    bool deflated_twice = false;     // the object stream's filters: [/FlateDecode /FlateDecode]
    int packed_objects = 1;          // objects 5, 6...: all of them `packed`, at one offset
    std::string first = "";          // the object stream's /First, when not where `packed` starts
};

// Objects 1..3 (catalog, pages, page), object 4 an object stream holding object 5 (`packed`),
// object 6 the cross-reference stream, both deflated (with more packed objects, the next number
// after them). The padding is what a bomb adds to real data.
std::string object_stream_pdf(const std::string& catalog, const std::string& packed,
                              const Structure& s = {}) {
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    std::string entries(7, '\0');  // object 0: free
    entries[5] = entries[6] = '\xff';
    auto entry = [&](char type, std::size_t field) {
        entries += type;
        for (int shift = 24; shift >= 0; shift -= 8)
            entries += static_cast<char>((field >> shift) & 0xff);
        entries += std::string(2, '\0');
    };
    auto add = [&](int number, const std::string& body) {
        entry('\x01', out.size());
        out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    };
    const std::vector<std::string> bodies = with_pages(catalog);
    for (std::size_t i = 0; i < bodies.size(); ++i) add(static_cast<int>(i + 1), bodies[i]);
    std::string header;
    for (int i = 0; i < s.packed_objects; ++i) header += std::to_string(5 + i) + " 0 ";
    std::string data = deflated(header + packed + std::string(s.object_padding, ' '));
    if (s.deflated_twice) data = deflated(data);
    const std::string first = s.first.empty() ? std::to_string(header.size()) : s.first;
    add(4, "<< /Type /ObjStm /N " + std::to_string(s.packed_objects) + " /First " + first +
               " /Filter " +
               std::string(s.deflated_twice ? "[/FlateDecode /FlateDecode]" : "/FlateDecode") +
               " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
    for (int i = 0; i < s.packed_objects; ++i) entry('\x02', 4);
    const std::size_t xref = out.size();
    entry('\x01', xref);
    const std::string table = deflated(entries + std::string(s.xref_padding, '\0'));
    const int xref_number = 5 + s.packed_objects;
    out += std::to_string(xref_number) + " 0 obj\n<< /Type /XRef /Size " +
           std::to_string(xref_number + 1) +
           " /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length " + std::to_string(table.size()) +
           " >>\nstream\n" + table + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return out;
}

// qpdf decodes object streams and cross-reference streams whole into memory: a few hundred
// kilobytes of deflate data must not become hundreds of megabytes in the agent. Both paths are
// covered: an unsigned document (rewritten) and a signed one (/Perms: appended to).
TEST(BadInput, CompressedStructureThatExpandsPastItsBoundIsRefusedBeforeQpdfDecodesIt) {
    const std::size_t big = 5 * 1024 * 1024;  // just past the bound
    const std::string objects =
        "Erro ao carregar PDF: fluxo de objetos se expande além do limite de 4 MiB";
    const std::string xrefs =
        "Erro ao carregar PDF: fluxo de referências cruzadas se expande além do limite de 4 MiB";
    const struct {
        std::string name;
        Structure structure;
        std::string error;
    } cases[] = {
        {"object stream", {.object_padding = big}, objects},
        {"object stream deflated twice", {.object_padding = big, .deflated_twice = true}, objects},
        {"cross-reference stream", {.xref_padding = big}, xrefs},
    };
    for (const std::string catalog : {"<< /Type /Catalog /Pages 2 0 R /Lang 5 0 R >>",
                                      "<< /Type /Catalog /Pages 2 0 R /Perms << >> >>"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " in " + catalog);
            const std::string pdf = object_stream_pdf(catalog, "(pt-BR)", c.structure);
            EXPECT_LT(pdf.size(), 200u * 1024);
            auto result = try_sign(pdf, fixed_signer({0x30, 0}));
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
        // The same structure without the padding is an ordinary file, and signs.
        SCOPED_TRACE(catalog);
        auto signed_pdf = try_sign(object_stream_pdf(catalog, "(pt-BR)", {.deflated_twice = true}),
                                   TestSigner().signer());
        ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
    }
}

// An expanding filter other than a lone FlateDecode cannot be bounded before qpdf decodes a
// cross-reference stream; qpdf's own object streams still sign.
TEST(BadInput, CrossReferenceStreamsWithUnboundedFiltersAreRefusedAndQpdfObjectStreamsSign) {
    for (const std::string filters :
         {"/LZWDecode", "/RL", "[/ASCII85Decode /FlateDecode]", "[/Fl /Fl]"}) {
        SCOPED_TRACE(filters);
        const std::string pdf = xref_stream_pdf(with_pages("<< /Type /Catalog /Pages 2 0 R >>"),
                                                "/Root 1 0 R /Filter " + filters);
        auto result = try_sign(pdf, fixed_signer({0x30, 0}));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  "Erro ao carregar PDF: fluxo de referências cruzadas com filtros cuja expansão o "
                  "agente não pode limitar");
    }
    // The structure of 3,000 pages with a link on each, in qpdf's object streams (about 1 MB of
    // them decoded): well within the bound.
    std::vector<std::string> bodies{"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int i = 0; i < 3000; ++i) {
        const int page = 3 + 2 * i;
        kids += std::to_string(page) + " 0 R ";
        bodies.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [" +
                         std::to_string(page + 1) +
                         " 0 R] /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 "
                         "/BaseFont /Helvetica >> >> >> >>");
        bodies.push_back(
            "<< /Type /Annot /Subtype /Link /Rect [72 700 200 720] /Border [0 0 0] /A << /S /URI "
            "/URI (https://example.gov.br/documento/" +
            std::to_string(i) + ") >> >>");
    }
    bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 3000 >>";
    const std::string generated = through_qpdf(classic_pdf(bodies), "--object-streams=generate");
    ASSERT_NE(generated.find("/ObjStm"), std::string::npos);
    auto signed_pdf = try_sign(generated, TestSigner().signer());
    ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
    TempDir dir;
    const CommandResult check =
        run_qpdf({"--check", dir.write("signed.pdf", *signed_pdf).string()});
    EXPECT_EQ(check.status, 0) << check.output;
}

}  // namespace

namespace {

using namespace agente::testing::pdf;

std::string zeros(std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) out += "0 ";
    return out + "]";
}

// Every number, name or bracket qpdf parses costs the agent a few hundred bytes: a request within
// the body limit could otherwise hold enough of them to take hundreds of megabytes. Their count is
// bounded before qpdf parses any, over the file's own text and its decoded object streams alike,
// on both the rewriting (unsigned) and the appending (/Perms: signed) path; stream data, which
// qpdf does not parse, is not counted.
TEST(BadInput, TooManyObjectsToParseAreRefusedBeforeQpdfParsesThem) {
    const std::string too_many =
        "Erro ao carregar PDF: estrutura do documento excede o limite de 350 mil objetos";
    const std::string array = zeros(350'000);
    // 1,000 objects packed at one offset: qpdf parses the array there once for each.
    for (const std::string catalog : {"<< /Type /Catalog /Pages 2 0 R /Extra 4 0 R >>",
                                      "<< /Type /Catalog /Pages 2 0 R /Perms << >> >>"}) {
        SCOPED_TRACE(catalog);
        const struct {
            std::string name, pdf;
        } cases[] = {
            {"in the file's text", classic_pdf(with_pages(catalog, {array}))},
            {"in an object stream", object_stream_pdf(catalog, array)},
            {"at one offset of an object stream",
             object_stream_pdf(catalog, zeros(350), {.packed_objects = 1000})},
            // Every entry of the table is an object of qpdf's own, even a null one.
            {"in the table's entries",
             object_stream_pdf(catalog, "null", {.packed_objects = 180'000})},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto result = try_sign(c.pdf, fixed_signer({0x30, 0}));
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), too_many);
        }
    }
    // The same numbers as a stream's data are never parsed, and the file signs.
    const std::string content = zeros(600'000);
    const std::string in_stream =
        classic_pdf(with_pages("<< /Type /Catalog /Pages 2 0 R /Extra 4 0 R >>",
                               {"<< /Length " + std::to_string(content.size()) + " >>\nstream\n" +
                                content + "\nendstream"}));
    auto signed_pdf = try_sign(in_stream, TestSigner().signer());
    ASSERT_TRUE(signed_pdf.has_value()) << signed_pdf.error();
    expect_valid_signed_pdf(*signed_pdf, "numbers in a stream");
}

// An object stream's /N or /First given by reference would be resolved, and could load another
// object stream, before the count: it is refused.
TEST(BadInput, ObjectStreamCountsByReferenceAreRefused) {
    auto result = try_sign(object_stream_pdf("<< /Type /Catalog /Pages 2 0 R /Lang 5 0 R >>",
                                             "(pt-BR)", {.first = "7 0 R"}),
                           fixed_signer({0x30, 0}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "Erro ao carregar PDF: fluxo de objetos com /First dado por referência");
}

}  // namespace

namespace {

// `pdf` with a comment of `padding` bytes after its header, so that what follows moves across
// the file check's part boundaries (the offsets no longer match: the check reads bytes, not
// tables).
std::string padded(const std::string& pdf, std::size_t padding) {
    const std::size_t header_end = pdf.find('\n') + 1;
    return pdf.substr(0, header_end) + "%" + std::string(padding, 'x') + "\n" +
           pdf.substr(header_end);
}

// The check read from a file in parts: its verdict, or its failure text.
std::string file_verdict(const TempDir& dir, const std::string& pdf) {
    auto checked = agente::check_raw_file(dir.write("input.pdf", pdf));
    return checked ? "ok" : checked.error();
}

std::string memory_verdict(const std::string& pdf) {
    auto checked =
        agente::check_raw_input({reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()});
    return checked ? "ok" : checked.error();
}

}  // namespace

// The file is checked in parts with a look-ahead, never whole: wherever a part boundary falls in a
// bomb, the verdict is the one the whole file in memory gets.
TEST(BadInput, TheFileCheckInPartsAgreesWithTheWholeCheckWhereverABoundaryFalls) {
    TempDir dir;
    const std::string catalog = "<< /Type /Catalog /Pages 2 0 R /Extra 4 0 R >>";
    const struct {
        std::string name, pdf;
    } inputs[] = {
        {"honest", object_stream_pdf(catalog, "(pt-BR)", {.deflated_twice = true})},
        {"too many objects", classic_pdf(with_pages(catalog, {zeros(350'000)}))},
        {"object stream past its bound",
         object_stream_pdf(catalog, "(pt-BR)", {.object_padding = 5 << 20})},
        {"cross-reference stream past its bound",
         object_stream_pdf(catalog, "(pt-BR)", {.xref_padding = 5 << 20})},
        {"absurd rows",
         classic_pdf(
             with_pages(catalog, {"<< /DecodeParms << /Columns 2147483647 /Colors 255 >> >>"}))},
    };
    const std::size_t part = agente::input_limits::RAW_FILE_PART_BYTES;
    for (const auto& input : inputs) {
        for (std::size_t padding : {std::size_t{0}, part - 2000, part - 200, 2 * part - 60'000}) {
            SCOPED_TRACE(input.name + " after " + std::to_string(padding));
            const std::string pdf = padded(input.pdf, padding);
            EXPECT_EQ(file_verdict(dir, pdf), memory_verdict(pdf));
        }
    }
    // A value whose text runs past the look-ahead counts as past the bound, however light.
    const std::string sparse = padded(
        classic_pdf(with_pages(catalog, {"[" + std::string(10 << 20, ' ') + "0]"})), part - 2000);
    EXPECT_EQ(memory_verdict(sparse), "ok");
    EXPECT_EQ(file_verdict(dir, sparse),
              "estrutura do documento excede o limite de 350 mil objetos");
}
