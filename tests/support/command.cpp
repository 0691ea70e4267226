/*
 * Runs a command line through the shell and collects everything it prints, read until the pipe
 * ends, together with its exit code.
 */
#include "command.hpp"

#include <cstdio>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace agente::testing {

CommandResult run_command(const std::string& command) {
    CommandResult result;
#ifdef _WIN32
    // " 2>&1" sends standard error into the same pipe, and binary mode keeps line endings as
    // written.
    std::FILE* pipe = _popen((command + " 2>&1").c_str(), "rb");
#else
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
#endif
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
#ifdef _WIN32
    result.status = _pclose(pipe);  // the exit code itself
#else
    const int status = ::pclose(pipe);
    // A child ended by a signal reports -1, the same as when popen fails.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return result;
}

}  // namespace agente::testing
