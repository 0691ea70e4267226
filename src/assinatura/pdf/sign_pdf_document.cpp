#include "assinatura/pdf/sign_pdf_document.hpp"

#include "assinatura/pdf/incremental_update.hpp"
#include "assinatura/pdf/signature_preparation.hpp"
#include "assinatura/pdf/strict_reading.hpp"

namespace agente {

Result<std::string> sign_pdf_document(PdfDocument document, const ContainerSigner& sign,
                                      std::chrono::system_clock::time_point now, SignatureKind kind,
                                      const Stamp* stamp) {
    // Rewriting a signed document would change the bytes its signatures cover.
    auto temporary =
        document.carries_signature
            ? prepare_incremental_update(*document.qpdf, *document.bytes, now, kind, stamp)
            : prepare_temporary_pdf(*document.qpdf, now, kind, stamp);
    document.qpdf.reset();
    document.bytes.reset();
    if (!temporary) return fail(temporary.error());
    // A file that does not open again would be reported as signed; the check is done before the
    // signer is asked for anything, as filling in the signature changes no structure.
    if (auto reopens = check_reopens(temporary->bytes, temporary->field); !reopens)
        return fail(std::move(reopens.error()));
    return embed_signature(std::move(temporary->bytes), temporary->slot, sign);
}

}  // namespace agente
