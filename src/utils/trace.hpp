#pragma once

#include <exception>
#include <string_view>

namespace agente {

// Writes one trace line (a line feed is added) to standard error in a single write, so the lines
// of concurrent operations never interleave within a line.
void trace(std::string_view line);

// For a catch-all: traces one line saying what failed, "Falha inesperada em <what>: <reason>",
// the reason being the exception's own text. trace_caught_exception is called inside the catch
// block; trace_exception takes the exception a completion handler received (none: no line).
void trace_exception(std::string_view what, std::exception_ptr error);
void trace_caught_exception(std::string_view what);

}  // namespace agente
