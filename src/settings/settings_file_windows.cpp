// The settings file on Windows: its path under %APPDATA%, its read, and its replacement. Every
// Windows path of the settings lives here.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/windows.hpp"
#include "settings/settings_file.hpp"
#include "utils/text.hpp"

namespace agente::settings {
namespace {

struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

std::unexpected<std::string> cannot_write(const std::string& path) {
    return fail("Erro ao gravar " + path);
}

// A fresh file beside `path` that nothing held, created exclusively (CREATE_NEW fails on any
// existing name, a link included), written whole and closed.
Result<std::filesystem::path> write_fresh_file(const std::string& path, std::string_view text) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (RAND_bytes(random, sizeof random) != 1) return cannot_write(path);
        std::string name = path + ".novo.";
        for (unsigned char byte : random) append_hex_byte(name, byte);
        const std::filesystem::path fresh(name);
        HandleCloser file{CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr)};
        if (file.handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return cannot_write(name);
        }
        DWORD written = 0;
        const bool ok = WriteFile(file.handle, text.data(), static_cast<DWORD>(text.size()),
                                  &written, nullptr) &&
                        written == text.size() && FlushFileBuffers(file.handle);
        if (!ok) {
            CloseHandle(file.handle);
            file.handle = INVALID_HANDLE_VALUE;
            DeleteFileW(fresh.c_str());
            return cannot_write(name);
        }
        return fresh;
    }
    return cannot_write(path);
}

// The system's file times have 100 ns steps (the C runtime's, whole seconds).
FileStamp stamp_of(const WIN32_FILE_ATTRIBUTE_DATA& data) {
    FileStamp stamp;
    stamp.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    stamp.modified =
        static_cast<std::int64_t>((std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                  data.ftLastWriteTime.dwLowDateTime);
    return stamp;
}

}  // namespace

std::string settings_file_path() {
    const char* base = std::getenv("APPDATA");
    std::string dir = base ? base : ".";
    return dir + "\\agente-pki\\agente-pki.conf";
}

FileStamp settings_file_stamp(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(std::filesystem::path(path).c_str(), GetFileExInfoStandard, &data))
        return {};
    return stamp_of(data);
}

FileRead read_settings_file(const std::string& path) {
    FileRead file;
    const std::filesystem::path name(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        file.state = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                         ? FileState::missing
                         : FileState::unreadable;
        return file;
    }
    file.stamp = stamp_of(data);
    // Access is governed by the profile folder's ACLs: the file's own facts stay the defaults.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        file.state = FileState::not_regular;
        return file;
    }
    if (file.stamp.size > MAX_SETTINGS_FILE_SIZE) {
        file.state = FileState::too_large;
        return file;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        file.state = FileState::unreadable;
        return file;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > MAX_SETTINGS_FILE_SIZE) {
        file.state = FileState::too_large;
    } else {
        file.state = FileState::read;
        file.text = SecretText(text);
    }
    OPENSSL_cleanse(text.data(), text.size());
    return file;
}

Result<void> replace_settings_file(const std::string& path, std::string_view text) {
    const std::filesystem::path target(path);
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    auto fresh = write_fresh_file(path, text);
    if (!fresh) return fail(std::move(fresh.error()));
    if (!MoveFileExW(fresh->c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(fresh->c_str());
        return cannot_write(path);
    }
    return {};
}

}  // namespace agente::settings
