/*
 * Keeps the raw PDF route's documents in uniquely named files under a folder of the agent's own.
 * prepare_temp_folder creates the folder, checks its owner and mode on POSIX, and clears files an
 * earlier run left behind. TempFile::create opens a new file exclusively for writing. close_writer
 * ends the writing and reports any loss, and the destructor removes the file.
 */
#include "http/temp_file.hpp"

#include <array>
#include <atomic>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace agente::http {
namespace {

constexpr std::string_view PREFIX = "pdf-";

// A name no earlier file of the folder has: a process-wide counter and random bits.
std::string fresh_name() {
    // The counter separates names within this process; the random bits separate them from other
    // processes and earlier runs.
    static std::atomic<std::uint64_t> counter{0};
    std::random_device entropy;
    const std::uint64_t random = (std::uint64_t{entropy()} << 32) | entropy();
    char text[64];
    // Gives, for example, "pdf-7-" followed by 16 hex digits and ".tmp", at most 45 characters,
    // well inside the buffer.
    std::snprintf(text, sizeof text, "%.*s%llu-%016llx.tmp", static_cast<int>(PREFIX.size()),
                  PREFIX.data(), static_cast<unsigned long long>(counter++),
                  static_cast<unsigned long long>(random));
    return text;
}

// Created exclusively (never an existing file or link), readable and writable by the user alone.
FileHandle create_exclusive(const std::filesystem::path& path) {
#ifdef _WIN32
    // _O_EXCL fails on an existing name, and create then tries another.
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    if (fd < 0) return {};
    std::FILE* file = ::_wfdopen(fd, L"wb");
    // If the stream cannot be made, the descriptor is closed and an empty handle is returned,
    // which create treats as a failed attempt.
    if (!file) ::_close(fd);
    return FileHandle(file);
#else
    // O_EXCL refuses an existing name, and O_NOFOLLOW refuses a link; mode 0600 keeps the file to
    // the user.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) ::close(fd);
    return FileHandle(file);
#endif
}

}  // namespace

bool prepare_temp_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
#ifndef _WIN32
    struct stat info {};
    // lstat, so a link at the folder's path is not followed; the folder must be a real directory
    // owned by this user.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    // The mode is tightened to 0700 only when it differs.
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return false;
#endif
    // Files from an earlier run are removed so they do not pile up.
    empty_temp_folder(folder);
    return true;
}

void empty_temp_folder(const std::filesystem::path& folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Only names of the form fresh_name makes are removed, so other files in the folder stay.
        if (name.starts_with(PREFIX) && name.ends_with(".tmp")) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

std::unique_ptr<TempFile> TempFile::create(const std::filesystem::path& folder) {
    // Four fresh names are tried before giving up with nullptr.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::filesystem::path path = folder / fresh_name();
        if (FileHandle writer = create_exclusive(path))
            return std::unique_ptr<TempFile>(new TempFile(std::move(path), std::move(writer)));
    }
    return nullptr;
}

bool TempFile::close_writer() {
    if (!writer_) return true;
    // A failed flush is reported even when fclose succeeds; release_ownership keeps the handle
    // from closing the stream a second time.
    const bool flushed = std::fflush(writer_.get()) == 0 && !std::ferror(writer_.get());
    return std::fclose(writer_.release_ownership()) == 0 && flushed;
}

TempFile::~TempFile() {
    writer_.reset();  // closed before removal: Windows does not remove an open file
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

}  // namespace agente::http
