#pragma once

#include <string>

namespace agente::testing {

struct CommandResult {
    int status = -1;     // the exit code; -1 when it did not exit normally
    std::string output;  // standard output and error together
};

// Runs a command line through the system's shell.
CommandResult run_command(const std::string& command);

}  // namespace agente::testing
