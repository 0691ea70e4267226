#pragma once

// Where the command-line tools print: every line they show goes through here.
#include <cstdio>
#include <string_view>

namespace agente::cli {

// Writes the UTF-8 `text` to `stream` (stdout or stderr). A Windows console shows only its code
// page's bytes (850 on a Brazilian one), so there the text goes as UTF-16 through WriteConsoleW;
// a pipe, a file, or any other system gets the UTF-8 bytes unchanged.
void print(std::FILE* stream, std::string_view text);

}  // namespace agente::cli
