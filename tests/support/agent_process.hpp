#pragma once

// The agent binary run as a child process, for tests that drive it over its fixed port.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace agente::testing {

constexpr unsigned short AGENT_PORT = 60320;

// Folders that replace the agent's own empty ones.
struct AgentHomes {
    std::optional<std::filesystem::path> data;          // XDG_DATA_HOME: the certificate store
    std::optional<std::filesystem::path> config;        // XDG_CONFIG_HOME (APPDATA): settings
    std::optional<std::filesystem::path> softhsm_conf;  // SOFTHSM2_CONF: the tokens
    std::optional<std::filesystem::path> cache;  // XDG_CACHE_HOME: the raw route's temporary files
};

// Runs `binary` with its own XDG_CONFIG_HOME, XDG_DATA_HOME and SOFTHSM2_CONF (on Windows its
// own APPDATA) unless `homes` names others, standard output and standard error in files. The
// process is ended on destruction unless it was seen to exit.
class AgentProcess {
  public:
    explicit AgentProcess(const std::filesystem::path& binary, const AgentHomes& homes = {});

    long pid() const { return process_->id(); }
#ifndef _WIN32
    void signal(int signo) const {
        process_->signal(signo);
    }
#endif
    // Ends the agent at once: Windows has no signal to stop it with.
    void terminate() {
        process_->terminate();
    }
    // The exit status (128 + signal when killed), once the process ended within the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return process_->wait(timeout);
    }

    // True once this process serves the port: it holds the listener on 127.0.0.1:60320 (not
    // another agent left running) and answers. False as soon as it has exited.
    bool wait_serving(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether the listener on 127.0.0.1:60320 is this process's (Linux: by its socket inode;
    // elsewhere assumed, the tests there owning the port).
    bool owns_listener() const;

    std::string out() const;
    std::string err() const;

  private:
    TempDir dir_{"agente-process"};
    std::optional<ChildProcess> process_;
};

// True when something on the agent's port answers an unknown route with 404.
bool agent_serving();

}  // namespace agente::testing
