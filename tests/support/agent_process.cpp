/*
 * Starts the agent binary as a child process inside a private temporary folder, pointing its
 * config, data, cache and token-configuration variables at subfolders there unless the caller
 * names others, with standard output and error sent to files that out() and err() read back.
 * wait_serving polls the child until it both holds the agent's listener and answers a probe
 * request, and gives up once the child exits or the timeout passes.
 */
#include "agent_process.hpp"

#include <sstream>

#include "raw_client.hpp"

namespace agente::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the config and data subfolders are created; the cache folder and softhsm2.conf paths are
// passed to the agent without being made here.
AgentProcess::AgentProcess(const fs::path& binary, const AgentHomes& homes) {
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "data");
    const ChildProcess::Environment environment = {
#ifdef _WIN32
        {"APPDATA", homes.config.value_or(dir_ / "config").string()},
#else
        {"XDG_CONFIG_HOME", homes.config.value_or(dir_ / "config").string()},
        {"XDG_DATA_HOME", homes.data.value_or(dir_ / "data").string()},
        {"XDG_CACHE_HOME", homes.cache.value_or(dir_ / "cache").string()},
#endif
        {"SOFTHSM2_CONF", homes.softhsm_conf.value_or(dir_ / "softhsm2.conf").string()},
    };
    // process_ is declared after dir_, so it is destroyed first and the child is ended before its
    // folder goes away.
    process_.emplace(binary, std::vector<std::string>{}, environment, dir_ / "stdout",
                     dir_ / "stderr");
}

#ifdef __linux__
bool AgentProcess::owns_listener() const {
    if (!process_->started()) return false;
    // The socket inode of the listener on 127.0.0.1:60320 (0100007F:EBA0, state 0A).
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line, inode;
    // Each row is split on whitespace and its tenth field is the socket inode; the header row
    // parses too but never matches, and if several rows match the last one wins.
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> node;
        if (local == "0100007F:EBA0" && state == "0A") inode = node;
    }
    if (inode.empty()) return false;
    std::error_code error;
    // The error_code overloads turn an unreadable or vanished fd folder, or a failed link read,
    // into no match, so the result is false rather than an exception.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", error)) {
        if (fs::read_symlink(fd.path(), error).string() == "socket:[" + inode + "]") return true;
    }
    return false;
}
#else
bool AgentProcess::owns_listener() const {
    return process_->started();
}
#endif

bool AgentProcess::wait_serving(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Each round waits a little on the process itself, so an exit ends the wait at once.
    if (!process_->started()) return false;
    // wait returns a status once the child has exited, which ends the loop with false; the
    // deadline is checked only after a probe, so one probe follows the first 20 ms even with a
    // zero timeout.
    while (!wait(20ms)) {
        if (owns_listener() && agent_serving()) return true;
        if (std::chrono::steady_clock::now() >= end) break;
    }
    return false;
}

std::string AgentProcess::out() const {
    return read_file(dir_ / "stdout");
}
std::string AgentProcess::err() const {
    return read_file(dir_ / "stderr");
}

// Any other outcome, such as no connection, no reply within 2 s or a status other than 404, counts
// as not serving.
bool agent_serving() {
    RawClient client(AGENT_PORT);
    if (!client.connected()) return false;
    client.send(make_request("GET", "/nada"));
    auto r = client.read_response(2s);
    return r && r->status == 404;
}

}  // namespace agente::testing
