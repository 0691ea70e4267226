// Signing documents that already carry signatures (made by the agent or by poppler's pdfsig, on
// inputs of every cross-reference form) in each signature format: the earlier signatures must
// stay valid, checked by pdfsig on the output and on the output cut where each of them ends.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <functional>
#include <map>
#include <memory>
#include <qpdf/QPDF.hh>
#include <regex>
#include <set>

#include "assinatura/pdf/document_input.hpp"
#include "assinatura/pdf/sign_pdf_document.hpp"
#include "assinatura/pdf/signed_attributes.hpp"
#include "support.hpp"

namespace {

using namespace agente::testing::pdf;
using agente::SignatureFormat;
using agente::SignatureKind;

const TestSigner& test_signer() {
    static const TestSigner signer("Cossignatario", 0x2468);
    return signer;
}

// An NSS database holding the test signer's key, for pdfsig -add-signature.
class PdfsigSigner {
  public:
    PdfsigSigner() {
        test_signer().write_pem((dir_.path() / "key.pem").string(),
                                (dir_.path() / "cert.pem").string());
        const std::string d = dir_.path().string();
        must("certutil -N -d sql:" + d + " --empty-password");
        must("openssl pkcs12 -export -inkey " + d + "/key.pem -in " + d +
             "/cert.pem -name teste -passout pass: -out " + d + "/key.p12");
        must("pk12util -i " + d + "/key.p12 -d sql:" + d + " -W ''");
    }

    // A new signature field "Poppler" signed in the PKCS #7 form.
    std::string add_signature(const std::string& pdf) const {
        return run_pdfsig(pdf, "-add-signature -new-signature-field-name Poppler");
    }
    // The existing empty signature field `field` signed in the ETSI form (pdfsig makes that form
    // only in a field that exists).
    std::string sign_field_etsi(const std::string& pdf, const std::string& field) const {
        return run_pdfsig(pdf, "-etsi -sign " + field);
    }

  private:
    std::string run_pdfsig(const std::string& pdf, const std::string& options) const {
        TempDir work;
        const auto in = work.write("in.pdf", pdf);
        const auto out = work.path() / "out.pdf";
        must("pdfsig -nssdir sql:" + dir_.path().string() + " -nick teste " + options + " " +
             in.string() + " " + out.string());
        return read_file(out);
    }
    static void must(const std::string& command) {
        const CommandResult r = run_command(command);
        if (r.status != 0) throw std::runtime_error(command + ": " + r.output);
    }
    TempDir dir_;
};

const PdfsigSigner& pdfsig_signer() {
    static const PdfsigSigner signer;
    return signer;
}

// What pdfsig says of each signature, in its order.
struct Reported {
    bool valid = false;
    bool total = false;
    std::string type;
    std::size_t end = 0;  // where the signed ranges end
};

std::vector<Reported> pdfsig_report(const std::string& pdf) {
    TempDir dir;
    const CommandResult r = run_command("pdfsig -nocert " + dir.write("in.pdf", pdf).string());
    std::vector<Reported> out;
    std::istringstream lines(r.output);
    std::string line;
    const std::regex ranges(R"(\[(\d+) - (\d+)\], \[(\d+) - (\d+)\])");
    while (std::getline(lines, line)) {
        if (line.starts_with("Signature #")) out.emplace_back();
        if (out.empty()) continue;
        std::smatch m;
        if (line.find("Signature Validation: Signature is Valid.") != std::string::npos)
            out.back().valid = true;
        if (line.find("- Total document signed") != std::string::npos) out.back().total = true;
        if (auto at = line.find("Signature Type: "); at != std::string::npos)
            out.back().type = line.substr(at + 16);
        if (std::regex_search(line, m, ranges)) out.back().end = std::stoul(m[4]);
    }
    return out;
}

std::vector<std::string> field_names(const std::string& pdf) {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("signed", pdf.data(), pdf.size());
    std::vector<std::string> names;
    for (QPDFObjectHandle& field :
         q.getRoot().getKey("/AcroForm").getKey("/Fields").getArrayAsVector())
        names.push_back(field.getKey("/T").getUTF8Value());
    return names;
}

std::string sign_with(const std::string& pdf, const SignatureFormat& format) {
    auto signed_pdf =
        try_sign(pdf, test_signer().signer(format), nullptr, SIGNING_TIME, format.kind);
    if (!signed_pdf) throw std::runtime_error(signed_pdf.error());
    return *signed_pdf;
}

SignatureFormat format_of(SignatureKind kind) {
    SignatureFormat format{kind};
    if (kind == SignatureKind::pades_icp_brasil)
        format.policy = *agente::choose_icp_brasil_policy(std::nullopt, SIGNING_TIME);
    return format;
}

std::string content_stream() {
    return "<< /Length 10 >>\nstream\nBT ET q Q \nendstream";
}

struct SignedInput {
    std::string name;
    std::function<std::string()> make;
};

const std::vector<SignedInput>& signed_inputs() {
    static const std::vector<SignedInput> list = {
        // Our rewrite ends at "%%EOF" with no end-of-line.
        {"agent", [] { return sign_with(simple_pdf(), {}); }},
        {"agent_twice_stream",
         [] {
             const std::string once =
                 sign_with(through_qpdf(simple_pdf(), "--object-streams=generate"), {});
             return sign_with(once, format_of(SignatureKind::pades));
         }},
        {"pdfsig", [] { return pdfsig_signer().add_signature(simple_pdf()); }},
        {"pdfsig_etsi",
         [] {
             return pdfsig_signer().sign_field_etsi(
                 simple_pdf("/AcroForm << /Fields [4 0 R] >>", "/Annots [4 0 R]",
                            {"<< /Type /Annot /Subtype /Widget /FT /Sig /T (Vazio) "
                             "/Rect [0 0 0 0] /P 3 0 R /F 132 >>"}),
                 "Vazio");
         }},
        {"pdfsig_object_streams",
         [] {
             return pdfsig_signer().add_signature(
                 through_qpdf(simple_pdf(), "--object-streams=generate"));
         }},
        {"pdfsig_linearized",
         [] {
             return pdfsig_signer().add_signature(through_qpdf(
                 simple_pdf("", "/Contents 4 0 R", {content_stream()}), "--linearize"));
         }},
        {"bytes_after_eof",
         [] { return sign_with(simple_pdf(), {}) + "\r\n% nota depois do fim"; }},
    };
    return list;
}

// Each input is made once, whatever the number of formats it is signed in.
const std::string& input_named(const SignedInput& input) {
    static std::map<std::string, std::string> made;
    auto it = made.find(input.name);
    if (it == made.end()) it = made.emplace(input.name, input.make()).first;
    return it->second;
}

std::string sha256(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// The signed attributes of the last signature: each attribute's OID and its first value's DER.
std::map<std::string, std::string> signed_attribute_values(const std::string& pdf) {
    const std::string der = last_container(pdf);
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())), CMS_ContentInfo_free);
    std::map<std::string, std::string> values;
    if (!cms) return values;
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    for (int i = 0; i < CMS_signed_get_attr_count(info); ++i) {
        X509_ATTRIBUTE* attribute = CMS_signed_get_attr(info, i);
        char oid[80];
        OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(attribute), 1);
        ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
        unsigned char* encoded = nullptr;
        const int length = i2d_ASN1_TYPE(value, &encoded);
        values[oid] =
            std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
        OPENSSL_free(encoded);
    }
    return values;
}

void expect_pades_attributes(const std::string& pdf, const SignatureFormat& format) {
    const auto values = signed_attribute_values(pdf);
    std::set<std::string> oids;
    for (const auto& [oid, unused] : values) oids.insert(oid);
    std::set<std::string> expected = {"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4",
                                      "1.2.840.113549.1.9.16.2.47"};
    if (format.policy) expected.insert("1.2.840.113549.1.9.16.2.15");
    ASSERT_EQ(oids, expected);
    // id-data, and the SHA-256 of the byte ranges.
    EXPECT_EQ(values.at("1.2.840.113549.1.9.3"), "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01");
    const ByteRange range = last_byte_range(pdf);
    EXPECT_EQ(values.at("1.2.840.113549.1.9.4"),
              "\x04\x20" + sha256(pdf.substr(0, range.a) + pdf.substr(range.b)));
    const auto der = test_signer().certificate_der();
    const std::string cert_hash = sha256(std::string(der.begin(), der.end()));
    EXPECT_NE(values.at("1.2.840.113549.1.9.16.2.47").find("\x04\x20" + cert_hash),
              std::string::npos);
    if (!format.policy) return;
    const std::string& policy = values.at("1.2.840.113549.1.9.16.2.15");
    const auto oid = agente::object_identifier(format.policy->oid);
    EXPECT_TRUE(policy.starts_with("\x30")) << "SignaturePolicyId";
    EXPECT_NE(policy.find(std::string(oid.begin(), oid.end())), std::string::npos);
    EXPECT_NE(policy.find(std::string(format.policy->hash.begin(), format.policy->hash.end())),
              std::string::npos);
    EXPECT_NE(policy.find(std::string(format.policy->uri)), std::string::npos);
}

struct Case {
    SignedInput input;
    SignatureKind kind;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.input.name << "/" << static_cast<int>(c.kind);
}

class CosigningTest : public ::testing::TestWithParam<Case> {};

TEST_P(CosigningTest, KeepsEveryEarlierSignatureValid) {
    if (!HOST_VALIDATORS) GTEST_SKIP() << NO_HOST_VALIDATORS;
    const Case& c = GetParam();
    const std::string& input = input_named(c.input);
    const std::vector<Reported> before = pdfsig_report(input);
    ASSERT_FALSE(before.empty());
    const SignatureFormat format = format_of(c.kind);
    const std::string pdf = sign_with(input, format);

    ASSERT_TRUE(pdf.starts_with(input));
    expect_valid_signed_pdf(pdf, c.input.name);
    EXPECT_TRUE(pdf.ends_with("%%EOF\n"));

    const std::vector<Reported> after = pdfsig_report(pdf);
    ASSERT_EQ(after.size(), before.size() + 1);
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_TRUE(after[i].valid) << "signature " << i;
        EXPECT_EQ(after[i].total, i + 1 == after.size()) << "signature " << i;
    }
    EXPECT_EQ(after.back().type, agente::sub_filter(c.kind));
    // Each earlier signature covers, once the file is cut where its ranges end, all of it.
    for (std::size_t i = 0; i + 1 < after.size(); ++i) {
        const std::vector<Reported> cut = pdfsig_report(pdf.substr(0, after[i].end));
        ASSERT_GT(cut.size(), i);
        EXPECT_TRUE(cut[i].valid && cut[i].total) << "cut at signature " << i;
    }

    const std::vector<std::string> names = field_names(pdf);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    if (c.kind != SignatureKind::pkcs7) expect_pades_attributes(pdf, format);
}

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const SignedInput& input : signed_inputs())
        for (SignatureKind kind :
             {SignatureKind::pkcs7, SignatureKind::pades, SignatureKind::pades_icp_brasil})
            out.push_back({input, kind});
    return out;
}

const char* kind_name(SignatureKind kind) {
    return kind == SignatureKind::pkcs7   ? "pkcs7"
           : kind == SignatureKind::pades ? "pades"
                                          : "pades_icp_brasil";
}

INSTANTIATE_TEST_SUITE_P(InputsAndFormats, CosigningTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                             return info.param.input.name + "_" + kind_name(info.param.kind);
                         });

// An unsigned document is rewritten in every format; the PAdES ones carry their attributes.
TEST(SignatureFormats, UnsignedInputRewrittenInEachFormat) {
    for (SignatureKind kind : {SignatureKind::pades, SignatureKind::pades_icp_brasil}) {
        SCOPED_TRACE(kind_name(kind));
        const SignatureFormat format = format_of(kind);
        const std::string pdf = sign_with(simple_pdf(), format);
        expect_valid_signed_pdf(pdf, kind_name(kind));
        EXPECT_NE(pdf.find("/SubFilter /ETSI.CAdES.detached"), std::string::npos);
        EXPECT_EQ(pdf.find("%%EOF"), pdf.size() - 5);  // one revision
        expect_pades_attributes(pdf, format);
    }
}

// A document marked as signed (a signature field with a value, or Perms) whose form is laid out
// in one of the ways the update must follow. The signature in it is not a real one.
struct Layout {
    std::string name;
    std::string pdf;
    std::function<void(const std::string& pdf, QPDF& q)> check;
};

const std::string SIGNED_FIELD =
    "<< /FT /Sig /T (Signature1) /V << /Type /Sig /Contents <00> >> /Rect [0 0 0 0] >>";

std::vector<Layout> layouts() {
    return {
        {"acroform_direct_in_catalog",
         simple_pdf("/AcroForm << /Fields [4 0 R] /DA (/Helv 0 Tf) >>", "", {SIGNED_FIELD}),
         [](const std::string& pdf, QPDF& q) {
             QPDFObjectHandle form = q.getRoot().getKey("/AcroForm");
             EXPECT_FALSE(form.isIndirect());
             EXPECT_EQ(form.getKey("/DA").getUTF8Value(), "/Helv 0 Tf");  // kept
             EXPECT_EQ(form.getKey("/Fields").unparse(), "[ 4 0 R 5 0 R ]");
             EXPECT_EQ(form.getKey("/SigFlags").getIntValue(), 3);
             // Size 5: field 5, signature 6; the catalog and the page are updated.
             EXPECT_NE(pdf.find("xref\n1 1\n"), std::string::npos);
             EXPECT_NE(pdf.find("3 1\n"), std::string::npos);
             EXPECT_NE(pdf.find("5 2\n"), std::string::npos);
             EXPECT_EQ(q.getTrailer().getKey("/Size").getIntValue(), 7);
         }},
        {"fields_and_annots_indirect",
         simple_pdf("/AcroForm 4 0 R", "/Annots 6 0 R",
                    {"<< /Fields 5 0 R /SigFlags 3 >>", "[7 0 R]", "[7 0 R]",
                     "<< /FT /Sig /T (Signature1) /V << /Type /Sig >> /Rect [0 0 0 0] /Subtype "
                     "/Widget /P 3 0 R >>"}),
         [](const std::string& pdf, QPDF& q) {
             EXPECT_EQ(q.getObject(5, 0).unparseResolved(), "[ 7 0 R 8 0 R ]");
             EXPECT_EQ(q.getObject(6, 0).unparseResolved(), "[ 7 0 R 8 0 R ]");
             EXPECT_EQ(q.getObject(8, 0).getKey("/T").getUTF8Value(), "Signature2");
             // Only the two arrays and the two new objects (the form already had SigFlags 3,
             // but is written again with it).
             EXPECT_EQ(pdf.find("\n3 0 obj", pdf.find("%%EOF")), std::string::npos);
             EXPECT_EQ(pdf.find("\n1 0 obj", pdf.find("%%EOF")), std::string::npos);
         }},
        {"inherited_field_type_and_no_form_perms",
         simple_pdf("/Perms << /UR3 4 0 R >>", "", {"<< /Type /Sig >>"}),
         [](const std::string&, QPDF& q) {
             // Perms alone marks it signed; a form is made for the new field.
             QPDFObjectHandle form = q.getRoot().getKey("/AcroForm");
             EXPECT_EQ(form.getObjectID(), 7);
             EXPECT_EQ(form.getKey("/Fields").unparse(), "[ 5 0 R ]");
             EXPECT_TRUE(q.getRoot().getKey("/Perms").isDictionary());
         }},
        {"kids_with_inherited_type",
         simple_pdf("/AcroForm << /Fields [4 0 R] >>", "",
                    {"<< /FT /Sig /T (Grupo) /Kids [5 0 R] >>",
                     "<< /T (Signature1) /Parent 4 0 R /V << /Type /Sig >> >>"}),
         [](const std::string& pdf, QPDF&) {
             // The child inherits FT Sig from its parent: the document counts as signed and
             // gets an update.
             EXPECT_NE(pdf.find("%%EOF\n1 0 obj"), std::string::npos);
         }},
    };
}

TEST(CosigningLayouts, UpdatesOnlyWhatHoldsTheNewField) {
    for (const Layout& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        const std::string pdf = sign_with(layout.pdf, {});
        ASSERT_TRUE(pdf.starts_with(layout.pdf));
        expect_valid_signed_pdf(pdf, layout.name);
        QPDF q;
        q.setSuppressWarnings(true);
        q.processMemoryFile("signed", pdf.data(), pdf.size());
        layout.check(pdf, q);
    }
}

// A third party's signed document whose form was then changed, by a later revision, so that the
// search for a signed field cannot reach the signature: under more nested parent fields than the
// search follows, behind more entries than it visits, or in no form at all (on its page only).
// Each must still be treated as signed and updated, never rewritten.
std::string moved_signed_field(const std::string& name) {
    const std::string signed_pdf = pdfsig_signer().add_signature(simple_pdf());
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("signed", signed_pdf.data(), signed_pdf.size());
    QPDFObjectHandle field = q.getRoot().getKey("/AcroForm").getKey("/Fields").getArrayItem(0);
    const std::string field_ref = field.unparse();
    const int size = static_cast<int>(q.getTrailer().getKey("/Size").getIntValue());
    std::map<int, std::string> objects;
    std::string fields;
    if (name == "nested_65_deep") {
        const int parents = 65;
        for (int i = 0; i < parents; ++i) {
            const std::string kid =
                i + 1 < parents ? std::to_string(size + i + 1) + " 0 R" : field_ref;
            objects[size + i] = "<< /T (nivel" + std::to_string(i) + ") /Kids [" + kid + "] >>";
        }
        fields = std::to_string(size) + " 0 R";
    } else if (name == "behind_100000_nulls") {
        fields = field_ref;
        for (int i = 0; i < 100'000; ++i) fields += " null";
    }
    QPDFObjectHandle catalog = q.getRoot().shallowCopy();
    catalog.removeKey("/AcroForm");
    std::string body = catalog.unparse();
    body.insert(body.rfind(">>"), "/AcroForm << /Fields [" + fields + "] >> ");
    objects[q.getRoot().getObjectID()] = body;
    const int new_size = size + static_cast<int>(objects.size()) - 1;
    return incremental_update(signed_pdf, objects, new_size,
                              "/Root " + q.getTrailer().getKey("/Root").unparse());
}

TEST(EarlierSignatures, StayValidWhenTheSearchForTheirFieldCannotFinishOrReachThem) {
    if (!HOST_VALIDATORS) GTEST_SKIP() << NO_HOST_VALIDATORS;
    for (const std::string name : {"nested_65_deep", "behind_100000_nulls", "in_no_form"}) {
        SCOPED_TRACE(name);
        const std::string input = moved_signed_field(name);
        const std::string pdf = sign_with(input, {});
        if (!pdf.starts_with(input)) {
            ADD_FAILURE() << "rewritten: the earlier signature is broken";
            continue;
        }
        expect_valid_signed_pdf(pdf, name);
        const std::vector<Reported> after = pdfsig_report(pdf);
        ASSERT_EQ(after.size(), 2u);
        const std::vector<Reported> cut = pdfsig_report(pdf.substr(0, after.front().end));
        ASSERT_FALSE(cut.empty());
        EXPECT_TRUE(cut.front().valid && cut.front().total);
        for (const Reported& signature : after) EXPECT_TRUE(signature.valid);
    }
}

// The search's own bounds, apart from the look for signature dictionaries: a field valued by a
// dictionary that no reader would verify (no Contents, no ByteRange) past either bound still
// makes the document count as signed; the same form with no value inside the bounds does not.
TEST(EarlierSignatures, ASearchStoppedByItsBoundsCountsAsSigned) {
    const auto nested = [](int parents, const std::string& leaf) {
        std::vector<std::string> objects;
        for (int i = 0; i < parents; ++i)
            objects.push_back("<< /T (n" + std::to_string(i) + ") /Kids [" + std::to_string(5 + i) +
                              " 0 R] >>");
        objects.push_back(leaf);
        return simple_pdf("/AcroForm << /Fields [4 0 R] >>", "", objects);
    };
    const std::string valued = "<< /FT /Sig /T (s) /V << /Type /Sig >> >>";
    std::string nulls;
    for (int i = 0; i < 100'000; ++i) nulls += " null";
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"valued_under_65_parents", nested(65, valued), true},
        {"valued_behind_100000_nulls",
         simple_pdf("/AcroForm << /Fields [4 0 R" + nulls + "] >>", "", {valued}), true},
        {"unvalued_under_64_parents", nested(64, "<< /FT /Sig /T (s) >>"), false},
    };
    for (const auto& [name, input, updated] : cases) {
        SCOPED_TRACE(name);
        const std::string pdf = sign_with(input, {});
        EXPECT_EQ(pdf.starts_with(input), updated);
        expect_valid_signed_pdf(pdf, name);
    }
}

// The value after the last "startxref" of `pdf`.
long long last_startxref(const std::string& pdf) {
    return std::stoll(pdf.substr(pdf.rfind("startxref") + 9));
}

// A signed file followed by bytes that mislead a reader looking for the newest cross-reference
// section (qpdf rebuilds the table by scanning; pdfsig still reads the signature). The update's
// Prev must name the section that holds the objects read, or the input is refused.
TEST(CosigningDamagedEnd, PrevNamesTheSectionThatWasReadOrTheInputIsRefused) {
    if (!HOST_VALIDATORS) GTEST_SKIP() << NO_HOST_VALIDATORS;
    const std::string table = sign_with(simple_pdf(), {});
    const std::string stream =
        sign_with(through_qpdf(simple_pdf(), "--object-streams=generate"), {});
    // A later revision whose startxref misses its table by two bytes: the rebuilt table holds
    // its page, which no readable section lists.
    std::string damaged_update = incremental_update(
        table + "\n", {{3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>"}}, 7,
        "/Root 1 0 R");
    const std::size_t digits = damaged_update.rfind("startxref\n") + 10;
    damaged_update.replace(digits, damaged_update.find('\n', digits) - digits,
                           std::to_string(last_startxref(damaged_update) + 2));
    std::string startxref_zeroed = table;
    startxref_zeroed.replace(startxref_zeroed.rfind("startxref\n") + 10, std::string::npos,
                             "0\n%%EOF");
    const std::string untrusted =
        "Erro ao carregar PDF: nenhuma seção de referências cruzadas do documento assinado leva "
        "aos objetos lidos; a nova assinatura não teria onde se apoiar";
    struct Row {
        std::string name;
        std::string input;
        long long prev;     // the Prev the update must write, when it signs
        std::string error;  // the refusal, when it does not
    };
    const std::vector<Row> rows = {
        {"stray_startxref_zero", table + "\nstartxref\n0\n%%EOF\n", last_startxref(table), ""},
        {"stray_startxref_past_the_end", table + "\nstartxref\n99999999\n%%EOF",
         last_startxref(table), ""},
        {"own_startxref_zeroed", startxref_zeroed, 0, untrusted},
        {"damaged_last_update", damaged_update, 0, untrusted},
        // qpdf cannot rebuild a file whose only trailer is a cross-reference stream's.
        {"stream_section_then_stray_startxref", stream + "\nstartxref\n0\n%%EOF\n", 0,
         "Erro ao carregar PDF: unable to find trailer dictionary while recovering damaged file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = try_sign(row.input, test_signer().signer());
        if (!row.error.empty()) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), row.error);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        const std::string& pdf = *result;
        ASSERT_TRUE(pdf.starts_with(row.input));
        expect_valid_signed_pdf(pdf, row.name);
        const std::vector<Reported> after = pdfsig_report(pdf);
        ASSERT_EQ(after.size(), 2u);
        EXPECT_TRUE(after[0].valid && after[1].valid && after[1].total);
        QPDF q;
        q.setAttemptRecovery(false);
        q.setSuppressWarnings(true);
        q.processMemoryFile("signed", pdf.data(), pdf.size());
        EXPECT_EQ(q.getTrailer().getKey("/Prev").getIntValue(), row.prev);
        EXPECT_EQ(field_names(pdf), (std::vector<std::string>{"Signature1", "Signature2"}));
    }
}

// A certification signature's DocMDP permission: P 1 forbids a new signature before the signer
// is asked for anything; 2, 3 and an absent P allow it.
TEST(CosigningLayouts, CertifiedDocumentAllowsSigningOnlyWhenDocMdpDoes) {
    const std::vector<std::pair<std::string, bool>> permissions = {
        {"/P 1", false}, {"/P 2", true}, {"/P 3", true}, {"", true}};
    for (const auto& [p, allowed] : permissions) {
        SCOPED_TRACE(p);
        const std::string input =
            simple_pdf("/Perms << /DocMDP 4 0 R >>", "",
                       {"<< /Type /Sig /Reference [<< /Type /SigRef /TransformMethod /DocMDP "
                        "/TransformParams << /Type /TransformParams " +
                        p + " /V /1.2 >> >>] >>"});
        auto digest_seen = std::make_shared<std::vector<std::uint8_t>>();
        auto result = try_sign(input, fixed_signer({0x30, 0x00}, digest_seen));
        if (allowed) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_TRUE(result->starts_with(input));
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), "Documento certificado não permite novas assinaturas");
            EXPECT_TRUE(digest_seen->empty());
        }
    }
}

// The compiled policy table is the published list, field by field.
TEST(SignatureFormats, PolicyTableMatchesThePublishedList) {
    std::istringstream lines(read_file(std::string(PDF_EXPECTED_DIR) + "/icp-brasil-policies.tsv"));
    std::vector<std::string> published;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("PA_")) published.push_back(line);
    std::vector<std::string> compiled;
    for (const agente::IcpBrasilPolicy& p : agente::icp_brasil_policies()) {
        std::string hash;
        char hex[3];
        for (std::uint8_t b : p.hash) {
            std::snprintf(hex, sizeof hex, "%02x", b);
            hash += hex;
        }
        compiled.push_back(std::string(p.name) + "\t" + std::string(p.oid) + "\t" + hash + "\t" +
                           std::string(p.uri) + "\t" + std::string(p.in_force_from) + "\t" +
                           std::string(p.in_force_to));
    }
    EXPECT_EQ(compiled, published);
}

TEST(SignatureFormats, NamesAndPolicies) {
    EXPECT_EQ(*agente::parse_signature_kind(std::nullopt), SignatureKind::pkcs7);
    EXPECT_EQ(*agente::parse_signature_kind("pkcs7"), SignatureKind::pkcs7);
    EXPECT_EQ(*agente::parse_signature_kind("pades"), SignatureKind::pades);
    EXPECT_EQ(*agente::parse_signature_kind("pades-icp-brasil"), SignatureKind::pades_icp_brasil);
    EXPECT_EQ(agente::parse_signature_kind("PAdES").error(),
              "Formato de assinatura desconhecido: PAdES");
    EXPECT_EQ(agente::parse_signature_kind("").error(), "Formato de assinatura desconhecido: ");
    // A hostile value is quoted by its first 64 characters only.
    EXPECT_EQ(agente::parse_signature_kind(std::string(1'000'000, 'x')).error(),
              "Formato de assinatura desconhecido: " + std::string(64, 'x') + "…");

    using Clock = std::chrono::system_clock;
    const auto day = [](std::time_t t) { return Clock::from_time_t(t); };
    // The newest in force on the signing day, by the published dates.
    const std::vector<std::pair<Clock::time_point, std::string>> by_day = {
        {day(1741183629), "PA_PAdES_AD_RB_v1_1"},  // 2025-03-05
        {day(1749686400), "PA_PAdES_AD_RB_v1_2"},  // 2025-06-12
        {day(1753228800), "PA_PAdES_AD_RB_v1_3"},  // 2025-07-23
        {day(1861920000), "PA_PAdES_AD_RB_v1_3"},  // 2029-01-01
        {day(1900000000), "PA_PAdES_AD_RB_v1_3"},  // 2030, v1.0 and v1.1 expired
    };
    for (const auto& [when, name] : by_day)
        EXPECT_EQ((*agente::choose_icp_brasil_policy(std::nullopt, when))->name, name);
    EXPECT_EQ((*agente::choose_icp_brasil_policy("PA_PAdES_AD_RB_v1_0", day(1900000000)))->oid,
              "2.16.76.1.7.1.11.1");
    EXPECT_EQ((*agente::choose_icp_brasil_policy("2.16.76.1.7.1.11.1.2", day(0)))->name,
              "PA_PAdES_AD_RB_v1_2");
    EXPECT_FALSE(agente::choose_icp_brasil_policy("v9", day(1900000000)));
    EXPECT_FALSE(agente::choose_icp_brasil_policy(std::nullopt, day(2200000000)));  // 2039

    const auto oid = agente::object_identifier("2.16.76.1.7.1.11.1.3");
    EXPECT_EQ(std::string(oid.begin(), oid.end()), "\x06\x08\x60\x4c\x01\x07\x01\x0b\x01\x03");
}

}  // namespace
