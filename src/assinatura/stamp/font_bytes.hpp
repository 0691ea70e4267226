#pragma once

#include <span>

namespace agente {

// The stamp font's TrueType file, as built into the program.
std::span<const unsigned char> stamp_font_file();

}  // namespace agente
