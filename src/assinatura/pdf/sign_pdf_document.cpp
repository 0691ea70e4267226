#include "assinatura/pdf/sign_pdf_document.hpp"

#include "assinatura/pdf/file_source.hpp"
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

Result<void> sign_pdf_file(PdfFile file, const ContainerSigner& sign,
                           std::chrono::system_clock::time_point now, SignatureKind kind) {
    auto update = [&] {
        const FileUpdateInput input(file.path, file.size);
        return prepare_appended_update(*file.qpdf, input, now, kind);
    }();
    file.qpdf.reset();
    if (!update) return fail(update.error());
    {
        FileHandle out = open_file(file.path, "ab");
        if (!out ||
            std::fwrite(update->bytes.data(), 1, update->bytes.size(), out.get()) !=
                update->bytes.size() ||
            std::fflush(out.get()) != 0)
            return fail("Erro ao gerar PDF temporário: falha ao gravar o arquivo");
    }
    const std::uint64_t size = file.size + update->bytes.size();
    if (auto reopens =
            check_reopens(std::make_shared<FileRangeSource>(file.path, size), update->field);
        !reopens)
        return fail(std::move(reopens.error()));
    return embed_signature_in_file(file.path, update->slot, sign);
}

}  // namespace agente
