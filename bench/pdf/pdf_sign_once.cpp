// pdf_sign_once make SIZE OUT.pdf KEY.pem CERT.pem   writes a test PDF and a key pair
// pdf_sign_once make-many SIZE OUT.pdf              writes a PDF of many small objects
// pdf_sign_once sign IN.pdf OUT.pdf                   signs once (for /usr/bin/time -v)
#include <fstream>
#include <iostream>

#include "assinatura/pdf/sign_pdf_document.hpp"
#include "bench_support.hpp"
#include "utils/base64.hpp"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 6) {
        std::ofstream(argv[3], std::ios::binary)
            << agente::bench::pdf::make_pdf(std::stoul(argv[2]));
        agente::bench::pdf::make_openssl_signer(argv[4], argv[5]);
        return 0;
    }
    if (mode == "make-many" && argc == 4) {
        std::ofstream(argv[3], std::ios::binary)
            << agente::bench::pdf::make_many_object_pdf(std::stoul(argv[2]));
        return 0;
    }
    if (mode != "sign" || argc != 4) {
        std::cerr << "usage: pdf_sign_once make SIZE OUT.pdf KEY.pem CERT.pem | sign IN OUT\n";
        return 2;
    }
    // As the agent holds it: the Base64 text of the request, not the file itself.
    std::string text;
    {
        std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
        std::string pdf(static_cast<std::size_t>(in.tellg()), '\0');
        in.seekg(0).read(pdf.data(), static_cast<std::streamsize>(pdf.size()));
        text = agente::base64_encode(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()));
    }
    auto document = agente::load_pdf_document(text);
    if (!document) return std::cerr << document.error() << "\n", 1;
    auto signed_text =
        agente::sign_pdf_document(std::move(*document), agente::bench::pdf::make_openssl_signer());
    if (!signed_text) return std::cerr << signed_text.error() << "\n", 1;
    auto signed_pdf = agente::base64_decode(*signed_text);
    std::ofstream(argv[3], std::ios::binary)
        .write(reinterpret_cast<const char*>(signed_pdf->data()),
               static_cast<std::streamsize>(signed_pdf->size()));
    return 0;
}
