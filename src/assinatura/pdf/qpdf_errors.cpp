/*
 * Turns a caught exception into the text shown to the user, using qpdf's own detail and offset
 * when the exception is qpdf's.
 */
#include "assinatura/pdf/qpdf_errors.hpp"

#include <qpdf/QPDFExc.hh>

namespace agente {

std::string qpdf_error_text(const std::exception& error) {
    if (const auto* exc = dynamic_cast<const QPDFExc*>(&error)) {
        std::string text = exc->getMessageDetail();
        if (text.empty()) return error.what();
        // An offset of 0 is left out, so a failure at the very start shows no position.
        if (exc->getFilePosition() > 0)
            text += " (offset " + std::to_string(exc->getFilePosition()) + ")";
        return text;
    }
    return error.what();
}

}  // namespace agente
