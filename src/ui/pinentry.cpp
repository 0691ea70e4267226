// The dialogs off Windows: one pinentry process per dialog, spoken to over the Assuan protocol on
// a socket that is its standard input and output. A dialog not answered in time ends with the
// process killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>

#include "ui/assuan.hpp"
#include "ui/dialogs.hpp"
#include "utils/file_descriptor.hpp"

extern char** environ;

namespace agente::ui {
namespace {

using Clock = std::chrono::steady_clock;
using assuan::Reply;

// The longest reply line we take; Assuan's own bound is 1000 bytes.
constexpr std::size_t LINE_LIMIT = 4096;

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> search_path(std::string_view name) {
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        return is_executable_file(path) ? std::optional(path) : std::nullopt;
    }
    const char* variable = std::getenv("PATH");
    std::string_view folders = variable ? variable : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        if (!folder.empty()) {
            std::string path = std::string(folder) + "/" + std::string(name);
            if (is_executable_file(path)) return path;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        folders.remove_prefix(colon + 1);
    }
}

// One running pinentry. Its reply lines may carry the PIN: the buffer wipes what it drops.
class Pinentry {
  public:
    Pinentry(const Pinentry&) = delete;
    Pinentry& operator=(const Pinentry&) = delete;
    ~Pinentry() {
        socket_ = FileDescriptor();
        // Whatever state it is in, the dialog goes with the process; nothing is left behind.
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        OPENSSL_cleanse(buffer_.data(), buffer_.size());
    }

    // Started and greeted; nothing when the program cannot run.
    static std::unique_ptr<Pinentry> start(const std::string& program, Clock::time_point deadline);

    // Sends one request and reads its reply; data lines go to `data` when given. Nothing when the
    // process went away, spoke out of protocol or the deadline passed (timed_out() tells).
    std::optional<Reply> exchange(std::string_view request, SecretText* data = nullptr);
    // The final reply of a request already sent (or of the greeting).
    std::optional<Reply> read_reply(SecretText* data);
    bool timed_out() const { return timed_out_; }

  private:
    Pinentry(pid_t pid, int socket, Clock::time_point deadline)
        : pid_(pid), socket_(socket), deadline_(deadline) {}
    bool send(std::string_view bytes);
    // The next line, without its line feed, valid until the next call.
    std::optional<std::string_view> next_line();

    pid_t pid_;
    FileDescriptor socket_;
    Clock::time_point deadline_;
    bool timed_out_ = false;
    std::array<char, LINE_LIMIT> buffer_{};
    std::size_t used_ = 0;
    std::size_t consumed_ = 0;  // bytes of the line handed out last
};

std::unique_ptr<Pinentry> Pinentry::start(const std::string& program, Clock::time_point deadline) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    FileDescriptor ours(ends[0]);
    FileDescriptor theirs(ends[1]);

    // The child gets the socket as its standard input and output, no standard error (a toolkit's
    // warnings are not the agent's traces), and none of the agent's other descriptors.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return nullptr;
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A default signal disposition: the agent ignores SIGPIPE, which a child would inherit.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::string argument0 = program;
    char* argv[] = {argument0.data(), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return nullptr;
    theirs = FileDescriptor();  // the child's end is the child's alone: its exit reads as EOF here

    std::unique_ptr<Pinentry> pinentry(new Pinentry(pid, ours.release_ownership(), deadline));
    auto greeting = pinentry->read_reply(nullptr);
    if (!greeting || greeting->kind != Reply::Kind::ok) return nullptr;
    return pinentry;
}

bool Pinentry::send(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string_view> Pinentry::next_line() {
    // Drop the line handed out before, wiping the bytes it leaves.
    if (consumed_ != 0) {
        std::memmove(buffer_.data(), buffer_.data() + consumed_, used_ - consumed_);
        OPENSSL_cleanse(buffer_.data() + used_ - consumed_, consumed_);
        used_ -= consumed_;
        consumed_ = 0;
    }
    while (true) {
        auto* end = static_cast<char*>(std::memchr(buffer_.data(), '\n', used_));
        if (end) {
            consumed_ = static_cast<std::size_t>(end - buffer_.data()) + 1;
            return std::string_view(buffer_.data(), consumed_ - 1);
        }
        if (used_ == buffer_.size()) return std::nullopt;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) {
            timed_out_ = true;
            return std::nullopt;
        }
        pollfd wanted{socket_.get(), POLLIN, 0};
        int ready = ::poll(&wanted, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        auto n = ::read(socket_.get(), buffer_.data() + used_, buffer_.size() - used_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        used_ += static_cast<std::size_t>(n);
    }
}

std::optional<Reply> Pinentry::read_reply(SecretText* data) {
    while (auto line = next_line()) {
        Reply reply = assuan::parse_reply(*line);
        if (reply.kind == Reply::Kind::ok || reply.kind == Reply::Kind::error) return reply;
        if (reply.kind == Reply::Kind::data && data) {
            std::string text = assuan::unescape(reply.text);
            // Joined in a buffer of its final size, so no copy of the secret is left unwiped.
            std::string joined;
            joined.reserve(data->size() + text.size());
            joined.append(data->view()).append(text);
            *data = SecretText(joined);
            OPENSSL_cleanse(joined.data(), joined.size());
            OPENSSL_cleanse(text.data(), text.size());
        }
        // Status lines and comments are not for us.
    }
    return std::nullopt;
}

std::optional<Reply> Pinentry::exchange(std::string_view request, SecretText* data) {
    if (!send(request)) return std::nullopt;
    return read_reply(data);
}

// Sends the settings of a dialog; false when one is refused or the program stops answering.
bool prepare(Pinentry& pinentry,
             std::initializer_list<std::pair<std::string_view, std::string_view>> settings) {
    for (const auto& [command, text] : settings) {
        auto reply = pinentry.exchange(assuan::request(command, text));
        if (!reply || reply->kind != Reply::Kind::ok) return false;
    }
    return true;
}

// What the final request's reply means for the dialog.
Answer answer_of(const std::optional<Reply>& reply, const Pinentry& pinentry) {
    if (!reply) return pinentry.timed_out() ? Answer::dismissed : Answer::unavailable;
    if (reply->kind == Reply::Kind::ok) return Answer::accepted;
    if (reply->code == assuan::NOT_CONFIRMED) return Answer::refused;
    if (reply->code == assuan::CANCELLED) return Answer::dismissed;
    return Answer::unavailable;
}

}  // namespace

Answer confirm(const DialogSettings& settings, const Confirmation& confirmation) {
    auto pinentry = Pinentry::start(settings.program, Clock::now() + settings.timeout);
    if (!pinentry) return Answer::unavailable;
    if (!prepare(*pinentry, {{"SETTITLE", confirmation.title},
                             {"SETDESC", confirmation.description},
                             {"SETOK", confirmation.accept_label},
                             {"SETNOTOK", confirmation.refuse_label},
                             {"SETCANCEL", confirmation.dismiss_label}}))
        return pinentry->timed_out() ? Answer::dismissed : Answer::unavailable;
    return answer_of(pinentry->exchange("CONFIRM\n"), *pinentry);
}

PinAnswer ask_pin(const DialogSettings& settings, const PinQuestion& question) {
    PinAnswer result;
    auto pinentry = Pinentry::start(settings.program, Clock::now() + settings.timeout);
    if (!pinentry) return result;
    if (!prepare(*pinentry, {{"SETTITLE", question.title},
                             {"SETDESC", question.description},
                             {"SETPROMPT", question.prompt}})) {
        result.answer = pinentry->timed_out() ? Answer::dismissed : Answer::unavailable;
        return result;
    }
    SecretText pin;
    result.answer = answer_of(pinentry->exchange("GETPIN\n", &pin), *pinentry);
    if (result.answer == Answer::accepted) result.pin = std::move(pin);
    return result;
}

std::optional<std::string> find_dialog_program(std::string_view configured) {
    return search_path(configured.empty() ? std::string_view("pinentry") : configured);
}

bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace agente::ui
