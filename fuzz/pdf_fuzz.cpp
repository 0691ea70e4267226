// libFuzzer target for a PDF a page sends to /sign_pdf: the document input steps (Base64, the
// header check, qpdf's load) and the whole signing path, with a software container signer in
// place of the token. The signing time is fixed so that a finding replays the same way.
#include <chrono>
#include <cstdint>
#include <string>

#include "assinatura/pdf/document_input.hpp"
#include "assinatura/pdf/sign_pdf_document.hpp"
#include "software_signer.hpp"
#include "utils/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const agente::testing::pdf::SoftwareSigner signer;
    static const agente::ContainerSigner sign = signer.signer();
    std::string text = agente::base64_encode({bytes, size});
    auto document = agente::load_pdf_document(std::move(text));
    if (!document) return 0;
    const auto now =
        std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours{12};
    (void)agente::sign_pdf_document(std::move(*document), sign, now);
    return 0;
}
