/*
 * Installs a copy of a pinentry script, executable by its owner, in a private folder next to a
 * FIFO named answer. It reads the script's requests back from the told file and sends answers
 * through the FIFO. answer first waits until the log shows enough dialogs, then waits for the
 * script to open the FIFO.
 */
#include "fake_pinentry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <utility>

#include "wait.hpp"

namespace agente::testing {

namespace fs = std::filesystem;

FakePinentry::FakePinentry(const fs::path& script) {
    fs::copy_file(script, program());
    fs::permissions(program(), fs::perms::owner_all);
    if (::mkfifo((dir_ / "answer").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

std::vector<std::string> FakePinentry::dialogs() const {
    std::vector<std::string> shown;
    if (!fs::exists(dir_ / "told")) return shown;
    std::string current;
    std::istringstream lines(read_file(dir_ / "told"));
    for (std::string line; std::getline(lines, line);) {
        current += line + "\n";
        // Lines after the last CONFIRM or GETPIN are not returned, because that dialog is not
        // complete yet.
        if (line == "CONFIRM" || line == "GETPIN") shown.push_back(std::exchange(current, {}));
    }
    return shown;
}

bool FakePinentry::told_anything() const {
    return fs::exists(dir_ / "told");
}

bool FakePinentry::answer(std::size_t count, const std::string& word) const {
    if (!wait_until([&] { return dialogs().size() >= count; })) return false;
    int fd = -1;
    // The stand-in opens its end right after recording the dialog.
    if (!wait_until([&] {
            // A non-blocking open for writing fails until a reader has the FIFO open, so it cannot
            // hang, and retrying it is the wait for the script.
            fd = ::open((dir_ / "answer").c_str(), O_WRONLY | O_NONBLOCK);
            return fd >= 0;
        }))
        return false;
    const std::string line = word + "\n";
    // A short write counts as a failure.
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return written;
}

}  // namespace agente::testing
