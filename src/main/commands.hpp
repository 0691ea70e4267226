#pragma once

// The commands of the command line, each in a file of its own.
#include <span>
#include <string_view>

namespace agente::cli {

int run_import(std::span<const std::string_view> arguments);
int run_list(std::span<const std::string_view> arguments);
int run_remove(std::span<const std::string_view> arguments);
int run_set_pin(std::span<const std::string_view> arguments);
int run_sites(std::span<const std::string_view> arguments);

}  // namespace agente::cli
