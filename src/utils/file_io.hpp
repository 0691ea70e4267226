#pragma once

// Files read and written by offset through stdio, the same on every platform: a path opened wide
// on Windows, 64-bit offsets everywhere.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

#include "utils/owner.hpp"

namespace agente {

inline void close_file(std::FILE* file) {
    std::fclose(file);
}
using FileHandle = Owner<std::FILE*, close_file, nullptr>;

// `mode` as for fopen ("rb", "r+b", "ab"); none when the file does not open.
FileHandle open_file(const std::filesystem::path& path, const char* mode);
bool seek_file(std::FILE* file, std::uint64_t offset);
// Reads up to `into.size()` bytes at `offset`; the count read (short at the end of the file).
std::size_t read_file_at(std::FILE* file, std::uint64_t offset, std::span<char> into);
// Writes all of `bytes` at `offset`; false when it cannot.
bool write_file_at(std::FILE* file, std::uint64_t offset, std::span<const char> bytes);

}  // namespace agente
