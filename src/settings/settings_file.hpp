#pragma once

// The settings file on disk: where it is, one read of it with what its permissions say, and the
// private replacement of it. The bodies are the system's own: settings_file_posix.cpp, or
// settings_file_windows.cpp, which alone knows the Windows paths.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.hpp"
#include "utils/secret_text.hpp"

namespace agente::settings {

// Larger files are refused: the file holds a few lines.
inline constexpr std::size_t MAX_SETTINGS_FILE_SIZE = 1024 * 1024;

// The folder of the user's settings, for the file and for anything kept beside it:
// $XDG_CONFIG_HOME/agente-pki (default ~/.config/agente-pki); %APPDATA%\agente-pki on Windows, read
// as UTF-16 (falling back to the profile's roaming application data folder), so a user name in any
// script gives the right folder. Open files in it through this path value, never through a
// narrow string of it: on Windows a narrow path is read in the ANSI code page.
std::filesystem::path settings_folder();

// The file `name` in settings_folder(), as UTF-8 text (the form the other functions here take).
std::string settings_folder_file(std::string_view name);

// The user's settings file, settings_folder()/agente-pki.conf.
std::string settings_file_path();

// What tells one version of the file from the next: an edit, a replacement or a removal changes
// it. Only compared, never read as a time.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::uint32_t mode = 0;   // a chmod that makes the file private (or not) is a new version
    std::uint32_t owner = 0;  // Windows: 0
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` without opening it; an empty stamp when there is none.
FileStamp settings_file_stamp(const std::string& path);

enum class FileState {
    read,         // a regular file, read whole
    missing,      // no file (nor folder) at the path
    unreadable,   // there, but opening or reading it failed
    not_regular,  // a folder, a FIFO, a device...
    too_large,    // over MAX_SETTINGS_FILE_SIZE
};

// One read of the file: its state, its stamp and permissions (as of the read), and its text,
// which may hold the PIN and wipes itself.
struct FileRead {
    FileState state = FileState::missing;
    FileStamp stamp;              // empty unless the file was found
    bool private_to_user = true;  // no access for group or others (Windows: the profile's ACLs)
    bool writable_by_others = false;
    bool owned_by_user = true;  // Windows: the profile's ACLs decide
    SecretText text;
};

// Never waits on the file: a FIFO or device at the path is refused without being opened for
// reading.
FileRead read_settings_file(const std::string& path);

// Puts `text` in place of the file at `path`, atomically: written to a fresh file beside it,
// created exclusively, never through a link, readable by the owner only, then renamed over it.
// Creates the folder when missing.
Result<void> replace_settings_file(const std::string& path, std::string_view text);

}  // namespace agente::settings
