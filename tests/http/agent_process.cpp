/*
 * Runs the agent binary as a child process for tests. posix_spawn starts it with a private
 * temporary folder, three environment variables replaced and its output sent to files. wait polls
 * waitpid and keeps the status, so signal and the destructor never touch a reaped process number.
 * wait_serving needs two things: owns_listener, which checks /proc to see that this child holds
 * the port, and agent_serving, which checks that the port answers HTTP. shell runs a command and
 * captures its output.
 */
#include "agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "raw_client.hpp"

extern char** environ;

namespace agente::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Combined with the process id, this keeps folder names distinct between objects and between test
// processes running at once.
std::atomic<int> counter{0};

}  // namespace

AgentProcess::AgentProcess(const std::string& binary, const AgentHomes& homes) {
    dir_ = fs::temp_directory_path() /
           ("agente-process-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "data");
    // The default folders are the empty ones created just above.
    std::string config = "XDG_CONFIG_HOME=" + homes.config.value_or(dir_ / "config").string();
    std::string data = "XDG_DATA_HOME=" + homes.data.value_or(dir_ / "data").string();
    std::string softhsm =
        "SOFTHSM2_CONF=" + homes.softhsm_conf.value_or(dir_ / "softhsm2.conf").string();
    std::vector<char*> env;
    // The inherited environment is copied without the three variables, so the child sees each
    // exactly once, with the values pushed next. The pointers must stay valid only until
    // posix_spawn returns.
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (!v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("XDG_DATA_HOME=") &&
            !v.starts_with("SOFTHSM2_CONF="))
            env.push_back(*e);
    }
    env.push_back(config.data());
    env.push_back(data.data());
    env.push_back(softhsm.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
    // Descriptors 1 and 2 are reopened in the child before exec: truncated, and readable by the
    // owner only.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = binary;
    char* argv[] = {program.data(), nullptr};
    // On failure pid_ stays -1. Then signal does nothing, wait returns no status and wait_serving
    // returns false once its timeout passes.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

// The child is killed only if it was never reaped, then reaped so no zombie remains. Removal takes
// an error_code so the destructor cannot throw.
AgentProcess::~AgentProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void AgentProcess::signal(int signo) const {
    // Never once reaped: the number may belong to another process by then.
    if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

std::optional<int> AgentProcess::wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // Polled at least once, so a zero timeout still notices an exit.
    while (pid_ > 0 && !status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // For example, a normal exit(0) gives 0, and death by SIGTERM (15) gives 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        } else {
            // The deadline passed with no exit, so status_ stays empty and the caller gets
            // nullopt.
            break;
        }
    }
    return status_;
}

bool AgentProcess::owns_listener() const {
    if (pid_ <= 0) return false;
    // The socket inode of the listener on 127.0.0.1:60320 (0100007F:EBA0, state 0A).
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line, inode;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> node;
        // The inode of the last matching line is the one used.
        if (local == "0100007F:EBA0" && state == "0A") inode = node;
    }
    if (inode.empty()) return false;
    std::error_code error;
    // If the child has exited its fd folder is gone, the error overload iterates nothing and the
    // result is false.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
        if (fs::read_symlink(fd.path(), error).string() == "socket:[" + inode + "]") return true;
    }
    return false;
}

bool AgentProcess::wait_serving(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // wait(0ms) has a value once the child exits, which ends the loop with false. Owning the
    // listener shows the port is not another agent's, and the 404 probe shows it answers.
    while (std::chrono::steady_clock::now() < end && !wait(0ms)) {
        if (owns_listener() && agent_serving()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string AgentProcess::out() const {
    return read_file(dir_ / "stdout");
}
std::string AgentProcess::err() const {
    return read_file(dir_ / "stderr");
}

// A fresh connection asks for an unknown route and waits up to 2 s. Only a 404 counts.
bool agent_serving() {
    RawClient client(AGENT_PORT);
    if (!client.connected()) return false;
    client.send(make_request("GET", "/nada"));
    auto r = client.read_response(2s);
    return r && r->status == 404;
}

std::string shell(const std::string& command) {
    std::string out;
    // Standard error is merged into the pipe. A popen failure returns empty text, and the exit
    // status is discarded.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

}  // namespace agente::testing
