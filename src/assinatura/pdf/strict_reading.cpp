/*
 * Opens PDFs with qpdf in a strict, silent mode and checks that a freshly written temporary PDF
 * reopens with its new signature field intact. Both open_without_repair overloads share
 * quiet_document, and both turn recovery off so damage surfaces as an exception. The check_reopens
 * overloads catch that exception and report it as a Portuguese failure, with the same prefix as a
 * failed field check.
 */
#include "assinatura/pdf/strict_reading.hpp"

#include <exception>

#include <qpdf/QPDFLogger.hh>

#include "assinatura/pdf/qpdf_errors.hpp"

namespace agente {

// All logger channels are discarded and warnings are suppressed, so qpdf prints nothing while
// reading.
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
    // With recovery off, a damaged file throws instead of being silently repaired into a document
    // that differs from its bytes.
    document->setAttemptRecovery(false);
    document->processMemoryFile("documento", bytes.data(), bytes.size());
    return document;
}

std::unique_ptr<QPDF> open_without_repair(std::shared_ptr<InputSource> input) {
    auto document = quiet_document();
    document->setAttemptRecovery(false);
    document->processInputSource(std::move(input));
    return document;
}

namespace {

// The check passes only if the trailer's Root is a dictionary and the field object is FT Sig. Its
// V must also be a Type Sig dictionary with a ByteRange array and a Contents string.
Result<void> check_new_field(QPDF& document, QPDFObjGen field) {
    const std::string failure = "Erro ao gerar PDF temporário: o arquivo gerado não abre: ";
    if (!document.getTrailer().getKey("/Root").isDictionary())
        return fail(failure + "catálogo não encontrado");
    QPDFObjectHandle widget = document.getObject(field);
    QPDFObjectHandle signature = widget.getKey("/V");
    if (!widget.getKey("/FT").isNameAndEquals("/Sig") ||
        !signature.getKey("/Type").isNameAndEquals("/Sig") ||
        !signature.getKey("/ByteRange").isArray() || !signature.getKey("/Contents").isString())
        return fail(failure + "campo de assinatura não encontrado");
    return {};
}

}  // namespace

Result<void> check_reopens(std::shared_ptr<InputSource> pdf, QPDFObjGen field) {
    try {
        // Exceptions from qpdf while opening or reading become a failure with the same prefix as a
        // failed field check.
        return check_new_field(*open_without_repair(std::move(pdf)), field);
    } catch (const std::exception& e) {
        return fail("Erro ao gerar PDF temporário: o arquivo gerado não abre: " +
                    qpdf_error_text(e));
    }
}

Result<void> check_reopens(std::string_view pdf, QPDFObjGen field) {
    try {
        return check_new_field(*open_without_repair(pdf), field);
    } catch (const std::exception& e) {
        return fail("Erro ao gerar PDF temporário: o arquivo gerado não abre: " +
                    qpdf_error_text(e));
    }
}

}  // namespace agente
