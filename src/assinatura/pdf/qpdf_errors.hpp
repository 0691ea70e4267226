#pragma once

#include <exception>
#include <string>

namespace agente {

// qpdf's description of a failure: for its own exceptions the message without the file name
// (only the label given to the in-memory input) and with the offset where it has one;
// otherwise what() as it stands.
std::string qpdf_error_text(const std::exception& error);

}  // namespace agente
