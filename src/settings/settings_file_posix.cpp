// The settings file off Windows: XDG paths, POSIX reads that never wait on a special file, and a
// replacement that never writes through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "settings/settings_file.hpp"
#include "utils/file_descriptor.hpp"
#include "utils/text.hpp"

namespace agente::settings {
namespace {

FileState state_of_open_failure(int error) {
    return error == ENOENT || error == ENOTDIR ? FileState::missing : FileState::unreadable;
}

FileStamp stamp_of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev),
            static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            static_cast<std::uint32_t>(info.st_mode),
            static_cast<std::uint32_t>(info.st_uid)};
}

// The file's bytes, `expected` of them unless it grows while read, in buffers that are wiped
// afterwards: no stray copies of the PIN. Nothing when reading fails or the file holds more than
// `limit`.
std::optional<SecretText> read_at_most(int fd, std::size_t expected, std::size_t limit,
                                       FileState& state) {
    std::vector<char> buffer(expected + 1);
    std::size_t used = 0;
    while (used <= limit) {
        if (used == buffer.size()) {  // grown since fstat: room for more, up to the limit
            std::vector<char> larger(std::min(buffer.size() * 2, limit + 1));
            std::copy(buffer.begin(), buffer.end(), larger.begin());
            OPENSSL_cleanse(buffer.data(), buffer.size());
            buffer.swap(larger);
        }
        auto n = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            state = FileState::unreadable;
            break;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit) state = FileState::too_large;
    std::optional<SecretText> text;
    if (state == FileState::read) text.emplace(std::string_view(buffer.data(), used));
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return text;
}

std::unexpected<std::string> cannot_write(const std::string& path, int error) {
    return fail("Erro ao gravar " + path + ": " + std::strerror(error));
}

// A fresh name beside `path` that nothing holds: created here, exclusively, never through a link.
struct FreshFile {
    std::string path;
    FileDescriptor fd;
};

Result<FreshFile> create_fresh_file(const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (RAND_bytes(random, sizeof random) != 1) return fail("Erro ao gravar " + path);
        std::string name = path + ".novo.";
        for (unsigned char byte : random) append_hex_byte(name, byte);
        FileDescriptor fd(
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) return FreshFile{std::move(name), std::move(fd)};
        if (errno != EEXIST) return cannot_write(name, errno);
    }
    return cannot_write(path, EEXIST);
}

Result<void> write_all(const FreshFile& file, std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(file.fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return cannot_write(file.path, errno);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(file.fd.get()) != 0) return cannot_write(file.path, errno);
    return {};
}

}  // namespace

std::filesystem::path settings_folder() {
    // XDG: a relative XDG_CONFIG_HOME is ignored.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string dir;
    if (config && config[0] == '/') {
        dir = config;
    } else {
        const char* home = std::getenv("HOME");
        dir = std::string(home ? home : "") + "/.config";
    }
    return std::filesystem::path(dir) / "agente-pki";
}

std::string settings_folder_file(std::string_view name) {
    return (settings_folder() / name).string();
}

std::string settings_file_path() {
    return settings_folder_file("agente-pki.conf");
}

FileStamp settings_file_stamp(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return stamp_of(info);
}

FileRead read_settings_file(const std::string& path) {
    FileRead file;
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        file.state = state_of_open_failure(errno);
        // Stamped all the same, so that a caller comparing stamps sees when it changes.
        if (file.state != FileState::missing) file.stamp = settings_file_stamp(path);
        return file;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        file.state = FileState::unreadable;
        return file;
    }
    file.stamp = stamp_of(info);
    file.private_to_user = (info.st_mode & 077) == 0;
    file.writable_by_others = (info.st_mode & 022) != 0;
    file.owned_by_user = info.st_uid == ::geteuid();
    if (!S_ISREG(info.st_mode)) {
        file.state = FileState::not_regular;
        return file;
    }
    if (static_cast<std::uint64_t>(info.st_size) > MAX_SETTINGS_FILE_SIZE) {
        file.state = FileState::too_large;
        return file;
    }
    file.state = FileState::read;
    if (auto text = read_at_most(fd.get(), static_cast<std::size_t>(info.st_size),
                                 MAX_SETTINGS_FILE_SIZE, file.state))
        file.text = std::move(*text);
    return file;
}

Result<void> replace_settings_file(const std::string& path, std::string_view text) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    auto fresh = create_fresh_file(path);
    if (!fresh) return fail(std::move(fresh.error()));
    auto written = write_all(*fresh, text);
    if (written && ::rename(fresh->path.c_str(), path.c_str()) != 0)
        written = cannot_write(path, errno);
    if (!written) ::unlink(fresh->path.c_str());
    return written;
}

}  // namespace agente::settings
