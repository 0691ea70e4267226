#pragma once

#include <string>
#include <vector>

#include "command.hpp"

namespace agente::testing::pdf {

// qpdf's command line run in this process through QPDFJob: the same library and options as the
// qpdf program, with nothing to start (no host program runs under Windows). `arguments` follow
// the program name; the exit code is qpdf's (0, 2 for errors, 3 for warnings).
agente::testing::CommandResult run_qpdf(const std::vector<std::string>& arguments);

}  // namespace agente::testing::pdf
