#include "assinatura/consent/sites_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/file_descriptor.hpp"
#endif

#include "settings/settings_file.hpp"
#include "utils/origin.hpp"
#include "utils/text.hpp"
#include "utils/trace.hpp"
#include "utils/utc_time.hpp"

namespace agente {
namespace {

// Far more than any user decides on; a larger file is not ours.
constexpr std::size_t MAX_SITES_SIZE = 1024 * 1024;

std::string parent_of(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

#ifndef _WIN32
// Writes all of `text` to `fd`.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        auto n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string temporary_name(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}
#endif

}  // namespace

std::string sites_file_path() {
    const std::string settings = settings::settings_file_path();
#ifdef _WIN32
    return parent_of(settings) + "\\sites";
#else
    return parent_of(settings) + "/sites";
#endif
}

std::string sites_file_stamp(const std::string& path) {
#ifdef _WIN32
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    if (error) return {};
    auto modified = std::filesystem::last_write_time(path, error);
    if (error) return {};
    return std::to_string(size) + "/" + std::to_string(modified.time_since_epoch().count());
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    // A replacement is a new file: its inode differs even when size and time do not.
    return std::to_string(info.st_ino) + "/" + std::to_string(info.st_size) + "/" +
           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + "/" +
           std::to_string(info.st_mode) + "/" + std::to_string(info.st_uid);
#endif
}

std::vector<SiteDecision> read_sites_file(const std::string& path) {
#ifdef _WIN32
    // Access is governed by the profile folder's ACLs there.
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > MAX_SITES_SIZE) return {};
    return parse_sites(text);
#else
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return {};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    if (info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        // Someone else could have allowed a site in the user's name.
        trace("Decisões de sites ignoradas: o arquivo " + path +
              " pode ser alterado por outros usuários. Restrinja o acesso com: chmod 600 " + path);
        return {};
    }
    if (static_cast<std::size_t>(info.st_size) > MAX_SITES_SIZE) return {};
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        auto n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    return parse_sites(text);
#endif
}

Result<void> write_sites_file(const std::string& path, const std::vector<SiteDecision>& decisions) {
    const std::string text = format_sites(decisions);
    std::error_code error;
    std::filesystem::create_directories(parent_of(path), error);
#ifdef _WIN32
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush())
            return fail("não foi possível gravar " + temporary);
    }
    std::filesystem::rename(temporary, path, error);
    if (error) return fail("não foi possível substituir " + path + ": " + error.message());
    return {};
#else
    if (!error) ::chmod(parent_of(path).c_str(), 0700);
    const std::string temporary = temporary_name(path);
    FileDescriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return fail("não foi possível criar " + temporary + ": " + std::strerror(errno));
    if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlink(temporary.c_str());
        return fail("não foi possível gravar " + temporary + ": " + reason);
    }
    fd = FileDescriptor();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlink(temporary.c_str());
        return fail("não foi possível substituir " + path + ": " + reason);
    }
    return {};
#endif
}

std::string format_sites(const std::vector<SiteDecision>& decisions) {
    std::string text;
    for (const auto& d : decisions)
        text.append(d.origin)
            .append(" ")
            .append(d.allowed ? ALLOWED_WORD : BLOCKED_WORD)
            .append(" ")
            .append(d.date)
            .append("\n");
    return text;
}

std::vector<SiteDecision> parse_sites(std::string_view text) {
    std::vector<SiteDecision> decisions;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = trim_ascii_blanks(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        auto first = line.find(' ');
        if (first == std::string_view::npos) continue;
        auto origin = normalize_origin(line.substr(0, first));
        std::string_view rest = trim_ascii_blanks(line.substr(first + 1));
        auto second = rest.find(' ');
        std::string_view word = rest.substr(0, second);
        std::string_view date = second == std::string_view::npos
                                    ? std::string_view{}
                                    : trim_ascii_blanks(rest.substr(second + 1));
        if (!origin || (word != ALLOWED_WORD && word != BLOCKED_WORD)) continue;
        // One decision per origin: the last line wins.
        std::erase_if(decisions, [&](const SiteDecision& d) { return d.origin == *origin; });
        decisions.push_back({std::move(*origin), word == ALLOWED_WORD, std::string(date)});
    }
    return decisions;
}

std::string decision_date_now() {
    return utc_text(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%SZ");
}

}  // namespace agente
