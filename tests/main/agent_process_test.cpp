#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent_process.hpp"
#include "command.hpp"
#include "raw_client.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace agente::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr unsigned short PORT = AGENT_PORT;

// The agent with its own empty configuration and data folders.
struct Agent : AgentProcess {
    Agent() : AgentProcess(AGENTE_PKI_BINARY) {}
};

bool serving() {
    return agent_serving();
}

TEST(AgentProcess, ShutdownAndLogoffEventsStopGracefully) {
    for (int signo : {SIGTERM, SIGHUP}) {
        Agent agent;
        ASSERT_TRUE(agent.wait_serving()) << signo << agent.err();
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
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_EQ(agent.out(), "");
}

TEST(AgentProcess, SecondInstanceExitsWithErrorWhileTheFirstServes) {
    Agent first;
    ASSERT_TRUE(first.wait_serving()) << first.err();
    Agent second;
    EXPECT_EQ(second.wait(), 1);
    EXPECT_TRUE(second.err().starts_with("Error: ")) << second.err();
    EXPECT_TRUE(second.err().ends_with("\n"));
    EXPECT_EQ(second.out(), "");
    EXPECT_TRUE(serving());
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
}

// curl as a page's script would call the agent: a large upload that asks for 100-continue, and
// a gzip-encoded body, both read through to the operation.
TEST(AgentProcess, CurlUploadsAreReadThrough) {
    Agent agent;
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    TempDir dir("agente-upload");
    const fs::path body = dir.write(
        "body.json", R"({"serial":"0A","frase":")" + std::string(1'500'000, 'Q') + R"("})");
    std::string large = run_command(
                            "curl -sv --max-time 20 -H 'content-type: application/json' "
                            "--data-binary @" +
                            body.string() + " http://127.0.0.1:60320/sign_bytes")
                            .output;
    EXPECT_NE(large.find("HTTP/1.1 100 Continue"), std::string::npos) << large.substr(0, 2000);
    // 1,500,000 Base64 symbols decode to 1,125,000 bytes: no SHA-256 digest.
    EXPECT_NE(
        large.find(
            R"({"erro":"Hash SHA-256 inválido: esperados 32 bytes, recebidos 1125000 bytes"})"),
        std::string::npos)
        << large.substr(large.size() > 2000 ? large.size() - 2000 : 0);

    std::string gzip = run_command("gzip -c " + body.string() +
                                   " | curl -s --max-time 20 -H 'content-type: application/json' "
                                   "-H 'content-encoding: gzip' --data-binary @- "
                                   "http://127.0.0.1:60320/sign_pdf")
                           .output;
    // The token run answers for itself: no module or token serves this agent's environment.
    EXPECT_TRUE(gzip.starts_with(R"({"erro":")") && gzip.ends_with(R"("})")) << gzip;
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
}

// The listener is bound to the loopback address alone; an idle agent holds its worker loops and
// at most three more threads.
TEST(AgentProcess, ListensOnLoopbackOnlyWithFewThreads) {
    Agent agent;
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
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

// The settings file's allowed_origin lines are read at start, and again once the file changes.
TEST(AgentProcess, AllowedOriginsComeFromTheSettingsFile) {
    TempDir dir("agente-origins");
    const fs::path config = dir.path();
    fs::create_directories(config / "agente-pki");
    const fs::path file = config / "agente-pki" / "agente-pki.conf";
    std::ofstream(file)
        << "# pages of the bank only\nallowed_origin = https://app.example.gov.br\n";
    AgentProcess agent(AGENTE_PKI_BINARY, {.config = config});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    auto status_for = [](const std::string& origin) {
        return agente::testing::exchange(PORT,
                                         make_request("GET", "/nothing", {{"origin", origin}}))
            .status;
    };
    EXPECT_EQ(status_for("https://app.example.gov.br"), 404);
    EXPECT_EQ(status_for("https://outra.example"), 403);
    EXPECT_EQ(agente::testing::exchange(PORT, make_request("GET", "/nothing")).status, 404);

    std::ofstream(file, std::ios::app) << "allowed_origin = https://outra.example\n";
    // The agent notices the change on a later request: asked until it answers with the new list.
    EXPECT_TRUE(wait_until([&] { return status_for("https://outra.example") == 404; }));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_NE(agent.err().find("Origem não permitida: https://outra.example\n"), std::string::npos);
}

// Once a list is in force, a file being rewritten, removed or replaced never opens the agent to
// every page: the list stays until a file without allowed_origin lines has settled.
TEST(AgentProcess, TheOriginListNeverFailsOpen) {
    TempDir dir("agente-origins");
    fs::create_directories(dir.path() / "agente-pki");
    const fs::path file = dir.path() / "agente-pki" / "agente-pki.conf";
    std::ofstream(file) << "allowed_origin = https://app.example.gov.br\n";
    AgentProcess agent(AGENTE_PKI_BINARY, {.config = dir.path()});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    auto status_for = [](const std::string& origin) {
        return agente::testing::exchange(PORT,
                                         make_request("GET", "/nothing", {{"origin", origin}}))
            .status;
    };
    // The agent looks at the file on a later request: asked until its trace says it has.
    auto seen = [&](const std::string& trace) {
        return wait_until(
            [&] {
                status_for("https://app.example.gov.br");
                return agent.err().find(trace) != std::string::npos;
            },
            std::chrono::seconds(20));
    };
    std::ofstream(file, std::ios::trunc).close();
    EXPECT_TRUE(seen("sem allowed_origin: a lista em vigor continua"));
    EXPECT_EQ(status_for("https://outra.example"), 403);
    fs::remove(file);
    EXPECT_TRUE(seen("removido: a lista allowed_origin em vigor continua até o agente reiniciar"));
    EXPECT_EQ(status_for("https://outra.example"), 403);
    fs::create_directory(file);
    EXPECT_TRUE(seen("não é um arquivo comum: a lista allowed_origin em vigor continua"));
    EXPECT_EQ(status_for("https://outra.example"), 403);

    fs::remove(file);
    std::ofstream(file) << "# sem origens\n";
    EXPECT_TRUE(seen("todas as origens são atendidas"));
    // Each worker takes the ended list within a second of its last look.
    EXPECT_TRUE(wait_until([&] { return status_for("https://outra.example") == 404; }));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
}

}  // namespace
}  // namespace agente::testing
