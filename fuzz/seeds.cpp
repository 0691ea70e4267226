// Writes the seed corpora of the fuzz targets into DIR/<target>/, made with the tests' fixture
// builders: PDFs of the shapes the signing tests use, certificates from the test CA, requests
// and bodies in every content encoding. Usage: fuzz_seeds DIR
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "classic_pdf.hpp"
#include "compress.hpp"
#include "fixtures.hpp"
#include "software_signer.hpp"

namespace {

namespace fs = std::filesystem;

// Creates the parent folders on every call, so each target's subfolder exists before its first
// seed. The stream is a temporary, so the file is flushed and closed at the end of the statement.
// Binary mode keeps bytes such as '\0' and "\r\n" as they are.
void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Copies the DER bytes one for one into a string, so they can take a leading byte and go through
// write.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The three fixed bodies refer to each other as 2 0 R and 3 0 R, so object numbers follow list
// position plus one. Each entry of `more` is therefore referred to as 4 0 R, 5 0 R and so on.
std::string simple_pdf(const std::string& catalog_extra = "", const std::string& page_extra = "",
                       const std::vector<std::string>& more = {}) {
    std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] " + page_extra + " >>"};
    bodies.insert(bodies.end(), more.begin(), more.end());
    return agente::testing::pdf::classic_pdf(bodies);
}

void pdf_seeds(const fs::path& dir) {
    // /Length 8 matches the stream data "0 0 m S" plus its newline: 7 characters and 1.
    const std::string content = "<< /Length 8 >>\nstream\n0 0 m S\nendstream";
    write(dir / "simple.pdf", simple_pdf());
    write(dir / "content.pdf", simple_pdf("", "/Contents 4 0 R", {content}));
    // The AcroForm dictionary sits inline in the catalog, and its one field, object 4, points back
    // to page 3 through /P.
    write(dir / "acroform_inline.pdf",
          simple_pdf("/AcroForm << /Fields [4 0 R] /DA (/Helv 0 Tf) >>", "",
                     {"<< /FT /Tx /T (campo) /Rect [0 0 10 10] /P 3 0 R >>"}));
    // Here the AcroForm is indirect object 4. Its /Fields names object 5, a zero-size signature
    // widget that the page also lists in /Annots.
    write(dir / "acroform_indirect.pdf",
          simple_pdf("/AcroForm 4 0 R", "/Annots [5 0 R]",
                     {"<< /Fields [5 0 R] >>",
                      "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Signature1) /Rect [0 0 0 0] "
                      "/P 3 0 R >>"}));
    // /AcroForm points to object 4, which holds the bare number 7 rather than a dictionary.
    write(dir / "acroform_number.pdf", simple_pdf("/AcroForm 4 0 R", "", {"7"}));
    // The bodies are built by hand so that trailer text naming object 4 as /Info can be passed,
    // together with "1.4". The page has no MediaBox.
    write(dir / "info.pdf",
          agente::testing::pdf::classic_pdf(
              {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type /Page /Parent 2 0 R >>", "<< /Producer (teste) >>"},
              "/Root 1 0 R /Info 4 0 R", "1.4"));
    // Two page leaves under one Pages node, and only the first carries a MediaBox.
    write(dir / "two_pages.pdf", agente::testing::pdf::classic_pdf(
                                     {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
                                      "<< /Type /Page /Parent 2 0 R >>"}));
}

void certificate_seeds(const fs::path& dir) {
    struct Case {
        const char* name;
        agente::testing::store::CertSpec spec;
    };
    // Each spec sets only the fields it varies, so "cpf" is the builder's defaults. The other
    // cases vary one thing each: a name with no colon, accented text, no common name, a negative
    // serial, a date with fractional seconds, an EC P-256 key.
    std::vector<Case> cases = {
        {"cpf", {}},
        {"cnpj", {.common_name = "EMPRESA LTDA:12345678000195", .serial_hex = "0A1B2C3D"}},
        {"no_colon", {.common_name = "SEM DOCUMENTO"}},
        {"accents", {.common_name = "JOÃO DA CONCEIÇÃO:123.456.789-01"}},
        {"no_common_name", {.with_common_name = false}},
        {"negative_serial", {.serial_hex = "-5"}},
        {"fractional_date", {.not_after = "20491231235959.5Z"}},
        {"ec_key", {.key = agente::testing::store::ec_p256()}},
    };
    for (const auto& c : cases) {
        auto certificate = agente::testing::store::make_certificate(c.spec);
        // Each DER seed starts with a zero byte, while name_only starts with 0x80 and carries
        // plain text, so the first byte tells the two kinds of seed apart.
        write(dir / c.name, '\0' + text_of(agente::testing::store::der_of(certificate.get())));
    }
    write(dir / "software_signer",
          '\0' + text_of(agente::testing::pdf::SoftwareSigner().certificate_der()));
    // The literal is split because 'F' is a hex digit: written as one string, "\x80F..." would be
    // read as a single longer escape.
    write(dir / "name_only",
          "\x80"
          "FULANO DE TAL:12345678901");
}

void request_seeds(const fs::path& dir) {
    // The first byte picks the body's content encoding: identity, gzip, deflate, br, zstd.
    const std::string json = R"({"serial":"0A1B","frase":"SGVsbG8=","extra":[1,{"a":null}]})";
    // Index 0 has no encoding name: that body is written uncompressed.
    const char* encodings[] = {"", "gzip", "deflate", "br", "zstd"};
    for (int i = 0; i < 5; ++i) {
        std::string body = i == 0 ? json : agente::testing::compress(encodings[i], json);
        // For i = 2 the file is "body_2deflate", holding byte 0x02 followed by the
        // deflate-compressed JSON. For i = 0 it is "body_0identity", holding byte 0x00 and the raw
        // JSON.
        write(dir / ("body_" + std::to_string(i) + (i ? encodings[i] : "identity")),
              std::string(1, static_cast<char>(i)) + body);
    }
    // This seed has no encoding byte, so its first byte is '[' (0x5B), outside the range 0 to 4
    // that the loop above uses.
    write(dir / "array", R"(["a","b"])");
    write(dir / "preflight",
          "OPTIONS /sign_pdf HTTP/1.1\r\nhost: 127.0.0.1\r\norigin: https://app.example\r\n"
          "access-control-request-method: POST\r\naccess-control-request-headers: content-type"
          "\r\n\r\n");
    // content-length 26 is exactly the length of the JSON body that follows the blank line.
    write(dir / "post",
          "POST /sign_bytes HTTP/1.1\r\nhost: localhost:60320\r\ncontent-type: application/json\r\n"
          "content-length: 26\r\n\r\n{\"serial\":\"a\",\"frase\":\"b\"}");
    // An HTTP/1.0 request with a query string and no body.
    write(dir / "get", "GET /certificates?x=1 HTTP/1.0\r\nhost: 127.0.0.1\r\n\r\n");
}

void base64_seeds(const fs::path& dir) {
    // Besides the empty text and padded forms, "TR==" differs from "TQ==" only in its last data
    // character, "TQ=" has three characters instead of a multiple of four, and "TWFu\n" carries a
    // trailing newline.
    const char* texts[] = {
        "", "TQ==", "TWE=", "TWFu", "AAECAwQFBgcICQ==", "////", "TR==", "TQ=", "TWFu\n"};
    int i = 0;
    // Files are numbered text_0 to text_8 in array order, so text_0 is the empty input.
    for (const char* text : texts) write(dir / ("text_" + std::to_string(i++)), text);
}

}  // namespace

// Exactly one argument is required; anything else exits with 2. Each target's seeds go to a
// subfolder named after that target.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_seeds DIR\n";
        return 2;
    }
    const fs::path root = argv[1];
    pdf_seeds(root / "pdf_fuzz");
    certificate_seeds(root / "certificate_fuzz");
    request_seeds(root / "request_fuzz");
    base64_seeds(root / "base64_fuzz");
    return 0;
}
