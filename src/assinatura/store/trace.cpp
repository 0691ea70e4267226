/*
 * Copies the line and its newline into one buffer, so a single fwrite to standard error carries
 * both.
 */
#include "assinatura/store/trace.hpp"

#include <cstdio>
#include <string>

namespace agente::store {

void trace(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace agente::store
