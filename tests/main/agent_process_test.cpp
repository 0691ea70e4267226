#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "raw_client.hpp"

extern char** environ;

namespace agente::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr unsigned short PORT = 60320;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The agent binary run with its own configuration and data folders, its output in files.
class Agent {
  public:
    Agent() {
        dir_ = fs::temp_directory_path() /
               ("agente-process-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir_ / "config");
        fs::create_directories(dir_ / "data");
        std::string config = "XDG_CONFIG_HOME=" + (dir_ / "config").string();
        std::string data = "XDG_DATA_HOME=" + (dir_ / "data").string();
        std::string softhsm = "SOFTHSM2_CONF=" + (dir_ / "softhsm2.conf").string();
        std::vector<char*> env;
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
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        char* argv[] = {const_cast<char*>(AGENTE_PKI_BINARY), nullptr};
        if (posix_spawn(&pid_, AGENTE_PKI_BINARY, &actions, nullptr, argv, env.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~Agent() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    pid_t pid() const { return pid_; }
    void signal(int signo) { ::kill(pid_, signo); }

    // The exit status, once the process ended within the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = 10s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!status_ && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

    std::string out() const { return read_file(dir_ / "stdout"); }
    std::string err() const { return read_file(dir_ / "stderr"); }

  private:
    static inline int counter_ = 0;
    fs::path dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

bool serving() {
    RawClient client(PORT);
    if (!client.connected()) return false;
    client.send(make_request("GET", "/nada"));
    auto r = client.read_response(2s);
    return r && r->status == 404;
}

bool wait_serving(std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (serving()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(AgentProcess, ShutdownAndLogoffEventsStopGracefully) {
    for (int signo : {SIGTERM, SIGHUP}) {
        Agent agent;
        ASSERT_TRUE(wait_serving()) << signo << agent.err();
        RawResponse r = agente::testing::exchange(PORT, make_request("GET", "/certificates"));
        EXPECT_EQ(r.status, 500);  // the agent's own, empty store
        EXPECT_EQ(r.body, "\"Nenhum certificado encontrado no Windows Certificate Store\"");
        agent.signal(signo);
        EXPECT_EQ(agent.wait(), 0) << signo;
        EXPECT_EQ(agent.out(),
                  "Sistema está desligando...\n"
                  "Recebido sinal de desligamento, encerrando servidor PKI...\n")
            << signo;
        EXPECT_FALSE(serving());
    }
}

TEST(AgentProcess, InterruptStopsAtOnceWithoutTheShutdownLines) {
    Agent agent;
    ASSERT_TRUE(wait_serving()) << agent.err();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_EQ(agent.out(), "");
}

TEST(AgentProcess, SecondInstanceExitsWithErrorWhileTheFirstServes) {
    Agent first;
    ASSERT_TRUE(wait_serving()) << first.err();
    Agent second;
    EXPECT_EQ(second.wait(), 1);
    EXPECT_TRUE(second.err().starts_with("Error: ")) << second.err();
    EXPECT_TRUE(second.err().ends_with("\n"));
    EXPECT_EQ(second.out(), "");
    EXPECT_TRUE(serving());
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
}

// Runs a shell command, returning what it wrote on standard output and standard error.
std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// curl as a page's script would call the agent: a large upload that asks for 100-continue, and
// a gzip-encoded body, both read through to the operation.
TEST(AgentProcess, CurlUploadsAreReadThrough) {
    Agent agent;
    ASSERT_TRUE(wait_serving()) << agent.err();
    fs::path body = fs::temp_directory_path() / ("agente-upload-" + std::to_string(::getpid()));
    {
        std::ofstream out(body, std::ios::binary);
        out << R"({"serial":"0A","frase":")" << std::string(1'500'000, 'Q') << R"("})";
    }
    std::string large = shell(
        "curl -sv --max-time 20 -H 'content-type: application/json' "
        "--data-binary @" +
        body.string() + " http://127.0.0.1:60320/sign_bytes");
    EXPECT_NE(large.find("HTTP/1.1 100 Continue"), std::string::npos) << large.substr(0, 2000);
    // 1,500,000 Base64 symbols decode to 1,125,000 bytes: no SHA-256 digest.
    EXPECT_NE(
        large.find(
            R"({"erro":"Hash SHA-256 inválido: esperados 32 bytes, recebidos 1125000 bytes"})"),
        std::string::npos)
        << large.substr(large.size() > 2000 ? large.size() - 2000 : 0);

    std::string gzip = shell("gzip -c " + body.string() +
                             " | curl -s --max-time 20 -H 'content-type: application/json' "
                             "-H 'content-encoding: gzip' --data-binary @- "
                             "http://127.0.0.1:60320/sign_pdf");
    // The token run answers for itself: no module or token serves this agent's environment.
    EXPECT_TRUE(gzip.starts_with(R"({"erro":")") && gzip.ends_with(R"("})")) << gzip;
    fs::remove(body);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
}

// The listener is bound to the loopback address alone; an idle agent holds its worker loops and
// at most three more threads.
TEST(AgentProcess, ListensOnLoopbackOnlyWithFewThreads) {
    Agent agent;
    ASSERT_TRUE(wait_serving()) << agent.err();
    std::istringstream table(read_file("/proc/net/tcp") + read_file("/proc/net/tcp6"));
    std::string line;
    int listeners = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state != "0A" || !local.ends_with(":EBA0")) continue;
        ++listeners;
        EXPECT_EQ(local, "0100007F:EBA0");
    }
    EXPECT_EQ(listeners, 1);

    std::istringstream status(read_file("/proc/" + std::to_string(agent.pid()) + "/status"));
    int threads = 0;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) threads = std::stoi(line.substr(8));
    unsigned workers = std::thread::hardware_concurrency();
    EXPECT_LE(threads, static_cast<int>((workers == 0 ? 2 : workers) + 3));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
}

}  // namespace
}  // namespace agente::testing
