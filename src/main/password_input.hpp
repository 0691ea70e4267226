#pragma once

#include <string>

#include "utils/result.hpp"
#include "utils/secret_text.hpp"

namespace agente::cli {

// One line of standard input as a password, without its line end. On a terminal the prompt goes
// to standard error and the typed text is not echoed; from a pipe the first line is read as is
// (an empty input is an empty password).
Result<SecretText> read_password(const std::string& prompt);

}  // namespace agente::cli
