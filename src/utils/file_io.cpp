/*
 * Opens files and reads and writes them at given offsets through stdio. It uses _wfopen and
 * _fseeki64 on Windows and fopen and fseeko elsewhere. Each read or write seeks first, so callers
 * keep no file position between calls.
 */
#include "utils/file_io.hpp"

namespace agente {

FileHandle open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
    // The mode is widened one char at a time and cut at seven characters, keeping the terminating
    // zero.
    wchar_t wide_mode[8] = {};
    for (std::size_t i = 0; mode[i] != '\0' && i + 1 < std::size(wide_mode); ++i)
        wide_mode[i] = static_cast<wchar_t>(mode[i]);
    return FileHandle(_wfopen(path.c_str(), wide_mode));
#else
    return FileHandle(std::fopen(path.c_str(), mode));
#endif
}

bool seek_file(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

std::size_t read_file_at(std::FILE* file, std::uint64_t offset, std::span<char> into) {
    if (!seek_file(file, offset)) return 0;
    return std::fread(into.data(), 1, into.size(), file);
}

bool write_file_at(std::FILE* file, std::uint64_t offset, std::span<const char> bytes) {
    // The flush makes a buffered write failure show up here as false.
    return seek_file(file, offset) &&
           std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
           std::fflush(file) == 0;
}

}  // namespace agente
