/*
 * Writes trace lines to standard error and turns an exception pointer into one such line.
 */
#include "utils/trace.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace agente {

void trace(std::string_view line) {
    // The line and its line feed are joined first so a single fwrite carries both.
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void trace_exception(std::string_view what, std::exception_ptr error) {
    if (!error) return;
    std::string reason = "exceção desconhecida";
    // Rethrowing is how the exception's text is reached; an exception not derived from
    // std::exception keeps the default reason.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& error) {
        reason = error.what();
    } catch (...) {
    }
    trace("Falha inesperada em " + std::string(what) + ": " + reason);
}

void trace_caught_exception(std::string_view what) {
    trace_exception(what, std::current_exception());
}

}  // namespace agente
