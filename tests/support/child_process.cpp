/*
 * Launches a program with given arguments, the parent's environment with some variables replaced,
 * and standard output and error redirected to files, using CreateProcessW on Windows and
 * posix_spawn elsewhere. The platform-specific Handle keeps what is needed to wait on or kill the
 * child; a failed launch leaves it null, so started() is false, id() is -1, wait returns empty and
 * terminate and signal do nothing. status_ caches the exit status once observed, after which wait
 * answers from it without asking the system again, and the destructor kills only a child not yet
 * seen to exit.
 */
#include "child_process.hpp"

#include <stdexcept>

#include "wait.hpp"

#ifdef _WIN32
#include <cwchar>

#include "platform/windows.hpp"
#include "utils/wide_text.hpp"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

// The parent's environment, copied into the child's except for overridden names.
extern char** environ;
#endif

namespace agente::testing {

namespace fs = std::filesystem;

#ifdef _WIN32

struct ChildProcess::Handle {
    PROCESS_INFORMATION process{};
};

namespace {

// "a b" → "\"a b\"", with the backslash rules CommandLineToArgvW reads back.
std::wstring quoted(const std::wstring& argument) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the run is doubled plus one so the quote stays literal; before any other
        // character it is kept unchanged.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::wstring environment_block(const ChildProcess::Environment& overrides) {
    std::wstring block;
    // Matching includes the '=' so an override of PATH does not drop PATHEXT, and
    // CompareStringOrdinal with TRUE compares names ignoring case.
    auto overridden = [&](std::wstring_view entry) {
        for (const auto& [name, value] : overrides) {
            std::wstring prefix = wide_from_utf8(name) + L"=";
            if (entry.size() >= prefix.size() &&
                CompareStringOrdinal(entry.data(), static_cast<int>(prefix.size()), prefix.data(),
                                     static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL)
                return true;
        }
        return false;
    };
    wchar_t* current = GetEnvironmentStringsW();
    for (const wchar_t* entry = current; *entry; entry += std::wcslen(entry) + 1)
        if (!overridden(entry)) block.append(entry).push_back(L'\0');
    FreeEnvironmentStringsW(current);
    for (const auto& [name, value] : overrides)
        block.append(wide_from_utf8(name + "=" + value)).push_back(L'\0');
    // The final extra NUL ends the block, which is a sequence of NUL-terminated entries.
    block.push_back(L'\0');
    return block;
}

HANDLE inheritable_file(const fs::path& path) {
    // The handle must be inheritable for the child, created with bInheritHandles TRUE, to use it;
    // CREATE_ALWAYS truncates earlier output and FILE_SHARE_READ lets err() read while the child
    // writes.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& arguments,
                           const Environment& environment, const fs::path& out,
                           const fs::path& err) {
    std::wstring command_line = quoted(program.wstring());
    for (const auto& argument : arguments) command_line += L" " + quoted(wide_from_utf8(argument));
    std::wstring block = environment_block(environment);
    HANDLE out_file = inheritable_file(out), err_file = inheritable_file(err);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out_file;
    startup.hStdError = err_file;
    auto handle = std::make_unique<Handle>();
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr,
                       &startup, &handle->process)) {
        // The thread handle is never used, so it is closed at once.
        CloseHandle(handle->process.hThread);
        handle_ = std::move(handle);
    }
    // The parent's copies are closed whether or not the launch succeeded; a started child holds
    // its own inherited copies.
    CloseHandle(out_file);
    CloseHandle(err_file);
}

ChildProcess::~ChildProcess() {
    if (!handle_) return;
    if (!status_) terminate();
    CloseHandle(handle_->process.hProcess);
}

long ChildProcess::id() const {
    return handle_ ? static_cast<long>(handle_->process.dwProcessId) : -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (!handle_ || status_) return status_;
    if (WaitForSingleObject(handle_->process.hProcess, static_cast<DWORD>(timeout.count())) ==
        WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(handle_->process.hProcess, &code);
        status_ = static_cast<int>(code);
    }
    return status_;
}

void ChildProcess::terminate() {
    if (!handle_ || status_) return;
    // The child's exit code becomes 1; the unbounded wait ensures it has ended, so wait(0) then
    // records that 1.
    TerminateProcess(handle_->process.hProcess, 1);
    WaitForSingleObject(handle_->process.hProcess, INFINITE);
    wait(std::chrono::milliseconds(0));
}

#else

struct ChildProcess::Handle {
    pid_t pid = -1;
    // -1 when pidfd_open failed, which sends wait to the polling fallback.
    int pidfd = -1;  // readable once the child has ended
};

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& arguments,
                           const Environment& environment, const fs::path& out,
                           const fs::path& err) {
    std::vector<std::string> settings;
    for (const auto& [name, value] : environment) settings.push_back(name + "=" + value);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool overridden = false;
        for (const auto& [name, value] : environment)
            overridden = overridden || (entry.starts_with(name) && entry.size() > name.size() &&
                                        entry[name.size()] == '=');
        if (!overridden) env.push_back(*e);
    }
    // These pointers refer to strings in settings, which stays alive until posix_spawn has copied
    // them.
    for (auto& setting : settings) env.push_back(setting.data());
    env.push_back(nullptr);

    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The files are opened in the child, truncated and with mode 0600.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int failed =
        posix_spawn(&pid, words.front().c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return;
    handle_ = std::make_unique<Handle>(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

ChildProcess::~ChildProcess() {
    if (!handle_) return;
    if (!status_) terminate();
    if (handle_->pidfd >= 0) ::close(handle_->pidfd);
}

long ChildProcess::id() const {
    return handle_ ? static_cast<long>(handle_->pid) : -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (!handle_ || status_) return status_;
    auto reaped = [this] {
        int status = 0;
        if (::waitpid(handle_->pid, &status, WNOHANG) != handle_->pid) return false;
        // A normal exit gives its code; death by signal gives 128 plus the signal, e.g. SIGKILL
        // (9) gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    };
    if (handle_->pidfd >= 0) {
        pollfd ended{handle_->pidfd, POLLIN, 0};
        ::poll(&ended, 1, static_cast<int>(timeout.count()));
        reaped();
    } else {
        wait_until(reaped, timeout);  // kernels without process descriptors
    }
    return status_;
}

void ChildProcess::terminate() {
    if (!handle_ || status_) return;
    ::kill(handle_->pid, SIGKILL);
    int status = 0;
    ::waitpid(handle_->pid, &status, 0);
    status_ = 128 + SIGKILL;
}

void ChildProcess::signal(int signo) const {
    // Once a status is recorded the pid has been reaped, so no signal is sent to a pid that may
    // since belong to another process.
    if (handle_ && !status_) ::kill(handle_->pid, signo);
}

#endif

bool ChildProcess::started() const {
    return handle_ != nullptr;
}

}  // namespace agente::testing
