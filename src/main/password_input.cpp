#include "main/password_input.hpp"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "main/console_output.hpp"

namespace agente::cli {
namespace {

constexpr std::size_t MAX_PASSWORD = 4096;

// The terminal settings to put back if a signal ends the process while echo is off. Only the
// prompt's owner sets it, and the handler reads it once.
struct termios saved_settings;
std::atomic<bool> echo_off{false};

extern "C" void restore_and_reraise(int signo) {
    if (echo_off.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    std::signal(signo, SIG_DFL);
    std::raise(signo);
}

// Turns the terminal's echo off for its lifetime, and back on when it ends or a signal stops
// the process.
class NoEcho {
  public:
    NoEcho() {
        if (tcgetattr(STDIN_FILENO, &saved_settings) != 0) return;
        struct termios quiet = saved_settings;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            std::signal(signo, restore_and_reraise);
        }
        echo_off = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~NoEcho() {
        if (echo_off.exchange(false)) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_settings);
        for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signo, SIG_DFL);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;
};

// Reads up to the first line feed, byte by byte so nothing past the line is consumed.
Result<SecretText> read_line() {
    std::string line;
    struct Wipe {
        std::string& text;
        ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
    } wipe{line};
    line.reserve(MAX_PASSWORD);
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return fail(std::string("Não foi possível ler a senha da entrada padrão: ") +
                        std::strerror(errno));
        }
        if (n == 0 || c == '\n') break;
        if (line.size() == MAX_PASSWORD) return fail("Senha longa demais");
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return SecretText(line);
}

}  // namespace

Result<SecretText> read_password(const std::string& prompt) {
    if (!isatty(STDIN_FILENO)) return read_line();
    print(stderr, prompt);
    std::fflush(stderr);
    NoEcho no_echo;
    return read_line();
}

}  // namespace agente::cli
