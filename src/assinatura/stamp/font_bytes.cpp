#include "assinatura/stamp/font_bytes.hpp"

// The font file, built into the program by the assembler: no path to find at run time, on either
// system. STAMP_FONT_FILE is the file's path, given by the build.
#ifdef _WIN32
#define AGENTE_READ_ONLY_SECTION ".section .rdata,\"dr\"\n"
#define AGENTE_SYMBOL(name) ".globl " name "\n"
#else
#define AGENTE_READ_ONLY_SECTION ".section .rodata\n"
#define AGENTE_SYMBOL(name) ".globl " name "\n.hidden " name "\n"
#endif

asm(AGENTE_READ_ONLY_SECTION AGENTE_SYMBOL("agente_stamp_font_begin")
        AGENTE_SYMBOL("agente_stamp_font_size")
    ".balign 16\n"
    "agente_stamp_font_begin:\n"
    ".incbin \"" STAMP_FONT_FILE "\"\n"
    "agente_stamp_font_end:\n"
    ".balign 16\n"
    "agente_stamp_font_size:\n"
    ".quad agente_stamp_font_end - agente_stamp_font_begin\n"
    ".text\n");

extern "C" const unsigned char agente_stamp_font_begin[];
extern "C" const unsigned long long agente_stamp_font_size;

namespace agente {

std::span<const unsigned char> stamp_font_file() {
    return {agente_stamp_font_begin, static_cast<std::size_t>(agente_stamp_font_size)};
}

}  // namespace agente
