#include "assinatura/pdf/strict_reading.hpp"

#include <exception>

#include <qpdf/QPDFLogger.hh>

#include "assinatura/pdf/qpdf_errors.hpp"

namespace agente {

std::unique_ptr<QPDF> quiet_document() {
    auto document = std::make_unique<QPDF>();
    auto logger = QPDFLogger::create();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    document->setLogger(logger);
    document->setSuppressWarnings(true);
    return document;
}

std::unique_ptr<QPDF> open_without_repair(std::string_view bytes) {
    auto document = quiet_document();
    document->setAttemptRecovery(false);
    document->processMemoryFile("documento", bytes.data(), bytes.size());
    return document;
}

Result<void> check_reopens(std::string_view pdf, QPDFObjGen field) {
    const std::string failure = "Erro ao gerar PDF temporário: o arquivo gerado não abre: ";
    try {
        auto document = open_without_repair(pdf);
        if (!document->getTrailer().getKey("/Root").isDictionary())
            return fail(failure + "catálogo não encontrado");
        QPDFObjectHandle widget = document->getObject(field);
        QPDFObjectHandle signature = widget.getKey("/V");
        if (!widget.getKey("/FT").isNameAndEquals("/Sig") ||
            !signature.getKey("/Type").isNameAndEquals("/Sig") ||
            !signature.getKey("/ByteRange").isArray() || !signature.getKey("/Contents").isString())
            return fail(failure + "campo de assinatura não encontrado");
        return {};
    } catch (const std::exception& e) {
        return fail(failure + qpdf_error_text(e));
    }
}

}  // namespace agente
