#include "assinatura/pdf/sign_pdf_document.hpp"

#include "assinatura/pdf/signature_preparation.hpp"

namespace agente {

Result<std::string> sign_pdf_document(std::unique_ptr<QPDF> document, const ContainerSigner& sign,
                                      std::chrono::system_clock::time_point now) {
    auto temporary = prepare_temporary_pdf(*document, now);
    document.reset();
    if (!temporary) return fail(temporary.error());
    return embed_signature(std::move(temporary->bytes), temporary->slot, sign);
}

}  // namespace agente
