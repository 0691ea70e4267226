#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agente::testing {

// A program run as a child process: posix_spawn, or CreateProcessW on Windows. Its standard
// output and error go to the files given; it is ended on destruction unless seen to exit.
class ChildProcess {
  public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // The child's environment is this process's with `environment` set over it.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const Environment& environment, const std::filesystem::path& out,
                 const std::filesystem::path& err);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const;
    long id() const;
    // The exit status once the child has ended within the timeout (on POSIX, 128 + the signal
    // when one ended it). A zero timeout only looks.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Ends the child at once (SIGKILL, TerminateProcess), then reaps it.
    void terminate();
#ifndef _WIN32
    // Sends a signal, unless the child was already reaped (its number may be another's by then).
    void signal(int signo) const;
#endif

  private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::optional<int> status_;
};

}  // namespace agente::testing
