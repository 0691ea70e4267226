#include "main/console_output.hpp"

#ifdef _WIN32
#include <io.h>

#include <algorithm>
#include <string>

#include "platform/windows.hpp"
#include "utils/wide_text.hpp"
#endif

namespace agente::cli {
namespace {

#ifdef _WIN32
// Writes `text` to `stream` when it is a console; false when it is not (GetConsoleMode fails on a
// pipe or a file).
bool wrote_to_console(std::FILE* stream, std::string_view text) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
    std::fflush(stream);  // what the C runtime holds goes first
    const std::wstring wide = wide_from_utf8(text);
    std::size_t done = 0;
    while (done < wide.size()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
        if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0)
            break;  // a console that stopped taking text: the rest is lost, as with fwrite
        done += written;
    }
    return true;
}
#else
bool wrote_to_console(std::FILE*, std::string_view) {
    return false;  // terminals here take UTF-8 bytes
}
#endif

}  // namespace

void print(std::FILE* stream, std::string_view text) {
    if (wrote_to_console(stream, text)) return;
    std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace agente::cli
