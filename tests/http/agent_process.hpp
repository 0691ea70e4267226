#pragma once

// The agent binary run as a child process, for tests that drive it over its fixed port.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace agente::testing {

constexpr unsigned short AGENT_PORT = 60320;

// Folders that replace the agent's own empty ones.
struct AgentHomes {
    std::optional<std::filesystem::path> data;          // XDG_DATA_HOME: the certificate store
    std::optional<std::filesystem::path> config;        // XDG_CONFIG_HOME: the settings file
    std::optional<std::filesystem::path> softhsm_conf;  // SOFTHSM2_CONF: the tokens
};

// Runs `binary` with its own XDG_CONFIG_HOME, XDG_DATA_HOME and SOFTHSM2_CONF (unless `homes`
// names others), standard output and standard error in files. The process is killed on
// destruction unless it was seen to exit.
class AgentProcess {
  public:
    explicit AgentProcess(const std::string& binary, const AgentHomes& homes = {});
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signo) const;
    // The exit status (128 + signal when killed), once the process ended within the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // True once this process serves the port: it holds the listener on 127.0.0.1:60320 (not
    // another agent left running) and answers. False as soon as it has exited.
    bool wait_serving(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool owns_listener() const;

    std::string out() const;
    std::string err() const;

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// True when something on the agent's port answers an unknown route with 404.
bool agent_serving();

// Runs a shell command, returning what it wrote on standard output and standard error.
std::string shell(const std::string& command);

}  // namespace agente::testing
