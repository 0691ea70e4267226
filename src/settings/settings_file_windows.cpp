// The settings file on Windows: its path under %APPDATA%, its read, and its replacement. Every
// Windows path of the settings lives here. Paths are taken and handed to the system as UTF-16: the
// narrow (ANSI) forms cannot spell a user name outside the code page, and std::filesystem::path
// reads a narrow string in that code page, so a UTF-8 path becomes wide only through
// wide_from_utf8.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/windows.hpp"
// After <windows.h>: SHGetKnownFolderPath and the folder ids.
// clang-format off
#include <shlobj.h>
#include <knownfolders.h>
// clang-format on

#include "settings/settings_file.hpp"
#include "utils/owner.hpp"
#include "utils/text.hpp"
#include "utils/wide_text.hpp"

namespace agente::settings {
namespace {

struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// The path a UTF-8 `path` names.
std::filesystem::path native(const std::string& path) {
    return std::filesystem::path(wide_from_utf8(path));
}

// An absolute path from the wide environment; nothing when unset, empty or relative.
std::optional<std::filesystem::path> folder_from_environment(const wchar_t* name) {
    std::wstring value(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) return std::nullopt;
        if (length < value.size()) {
            value.resize(length);
            break;
        }
        value.resize(length);  // too small: `length` counts the terminator
    }
    std::filesystem::path folder(value);
    if (!folder.is_absolute()) return std::nullopt;
    return folder;
}

// The user's roaming application data folder as the profile's shell folders name it.
std::optional<std::filesystem::path> roaming_app_data() {
    wchar_t* found = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &found);
    const PointerOwner<wchar_t, CoTaskMemFree> owner(found);  // freed even on failure
    if (FAILED(result) || !found) return std::nullopt;
    return std::filesystem::path(found);
}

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
        const std::filesystem::path fresh = native(name);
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

// %APPDATA% as the process sees it (a test or the user may point it elsewhere), else the profile's
// known folder, else the current folder.
std::filesystem::path settings_folder() {
    auto base = folder_from_environment(L"APPDATA");
    if (!base) base = roaming_app_data();
    return base.value_or(L".") / L"agente-pki";
}

std::string settings_folder_file(std::string_view name) {
    return utf8_from_wide((settings_folder() / wide_from_utf8(name)).native());
}

std::string settings_file_path() {
    return settings_folder_file("agente-pki.conf");
}

FileStamp settings_file_stamp(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(native(path).c_str(), GetFileExInfoStandard, &data)) return {};
    return stamp_of(data);
}

FileRead read_settings_file(const std::string& path) {
    FileRead file;
    const std::filesystem::path name = native(path);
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
    const std::filesystem::path target = native(path);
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
