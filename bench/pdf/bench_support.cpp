/*
 * Builds the synthetic PDFs and the software signer that the PDF benchmarks and pdf_sign_once use.
 * Both PDF builders put object bodies in a list, in order, and pass the list to classic_pdf; a
 * body's place in the list gives its object number, so the hard-coded references depend on that
 * order. make_openssl_signer writes PEM files only when it is given a key path.
 */
#include "bench_support.hpp"

#include "classic_pdf.hpp"
#include "software_signer.hpp"

#include <algorithm>
#include <random>

namespace agente::bench::pdf {

std::string make_pdf(std::size_t size) {
    // Leaves 2000 bytes for the text page and the other objects; for example, size 20,000 gives an
    // 18,000-byte image, and any size up to 2000 gives none.
    const std::size_t image = size > 2000 ? size - 2000 : 0;
    std::string noise(image, '\0');
    // The fixed seed gives the same noise on every call, so the runs measure identical files.
    std::mt19937 random(42);
    for (char& c : noise) c = static_cast<char>(random());
    const std::string text = "BT /F1 12 Tf 72 720 Td (Documento de teste) Tj ET";
    // Body k becomes object k+1, so /Contents 4 0 R is the text stream and /Im1 6 0 R is the
    // image; the image is one row of 8-bit gray, so its /Width and /Length are both `image`.
    const std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> /XObject << /Im1 6 0 R >> >> >>",
        "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /XObject /Subtype /Image /Width " + std::to_string(image) +
            " /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
            std::to_string(image) + " >>\nstream\n" + noise + "\nendstream"};
    return agente::testing::pdf::classic_pdf(bodies);
}

std::string make_many_object_pdf(std::size_t size) {
    // Objects 1 catalog, 2 page tree, 3 font, then per page: the page and its content stream.
    std::string text;
    for (int line = 0; line < 8; ++line)
        text += "BT /F1 10 Tf 72 " + std::to_string(700 - 14 * line) +
                " Td (Linha de texto de uma pagina de manual) Tj ET\n";
    const std::string content =
        "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "endstream";
    // Each content stream is 594 bytes, so each page counts as 794 bytes: 1,400,000 gives 1763
    // pages, and anything under 794 still gives one page.
    const std::size_t pages = std::max<std::size_t>(1, size / (content.size() + 200));
    // The page tree stays empty until the loop has collected its /Kids; it is filled in after the
    // loop.
    std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (std::size_t i = 0; i < pages; ++i) {
        // The page body goes in at list index 3+2i, so it is object 4+2i, and its content stream
        // follows it as object 5+2i.
        const std::size_t page = 4 + 2 * i;
        kids += std::to_string(page) + " 0 R ";
        bodies.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                         std::to_string(page + 1) +
                         " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        bodies.push_back(content);
    }
    bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    return agente::testing::pdf::classic_pdf(bodies);
}

agente::ContainerSigner make_openssl_signer(const std::string& key_pem_path,
                                            const std::string& cert_pem_path) {
    const agente::testing::pdf::SoftwareSigner signer("Bench", 1);
    // Writes the key and the certificate only when the key path is set; the certificate path is
    // not checked on its own.
    if (!key_pem_path.empty()) signer.write_pem(key_pem_path, cert_pem_path);
    return signer.signer();
}

}  // namespace agente::bench::pdf
