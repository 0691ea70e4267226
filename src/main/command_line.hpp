#pragma once

// The command-line tools of the agent's program: with arguments, agente-pki runs one command
// (or prints its help or version) instead of the agent.
#include <span>
#include <string_view>

namespace agente::cli {

// One command: its name, its arguments as the help shows them, a one-line summary, and the
// function that runs it with the arguments after the name. It returns the process's exit status.
struct Command {
    std::string_view name;
    std::string_view arguments;
    std::string_view summary;
    int (*run)(std::span<const std::string_view> arguments);
};

// Runs the command line `arguments` (the program name left out, at least one argument).
int run_command_line(std::span<const std::string_view> arguments);

// Exit statuses of the commands.
inline constexpr int SUCCESS = 0;
inline constexpr int FAILURE = 1;  // the command ran and failed; nothing was changed
inline constexpr int USAGE = 2;    // the command line itself was wrong

}  // namespace agente::cli
