// POST /sign_pdf through the agent's binary, with a SoftHSM2 token and a settings file in
// temporary folders: the answer's PDF passes the validators, a failure comes back as 400.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "assinatura/token/settings.hpp"
#include "support.hpp"
#include "test_support.hpp"
#include "utils/serial.hpp"

namespace agente {
namespace {

using namespace token_test;

bool port_open() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(60320);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

// The agent as a child process with the test's environment, its output in `log`; stopped as by
// Ctrl+C when dropped.
class Agent {
  public:
    explicit Agent(const fs::path& log) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(AGENTE_BINARY, AGENTE_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 400 && !port_open(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~Agent() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        for (int i = 0; i < 400; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

  private:
    pid_t pid_ = -1;
};

struct Answer {
    int status = 0;
    std::string body;
};

Answer post_sign_pdf(const TempDir& dir, const std::string& serial, const std::string& pdf) {
    write_text(dir / "body.json",
               "{\"serial\":\"" + serial + "\",\"frase\":\"" + pdftest::base64(pdf) + "\"}");
    auto result = pdftest::run("curl -s -o " + (dir / "answer.json").string() +
                               " -w '%{http_code}' -H 'Content-Type: application/json' "
                               "--data-binary @" +
                               (dir / "body.json").string() + " http://127.0.0.1:60320/sign_pdf");
    return {std::atoi(result.output.c_str()), read_text(dir / "answer.json")};
}

TEST(SignPdfEndToEnd, SignsThroughTheAgentAndAnswersFailuresWith400) {
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    SoftHsm hsm{dir / "hsm"};
    hsm.init_token("Token");
    auto der = hsm.add_key_and_certificate("Token", "rsa:2048", "01");
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    const std::string serial = serial_text(certificate);
    X509_free(certificate);
    fs::create_directories(dir / "agente-pki");
    write_text(settings_file_path(),
               "pkcs11_module = " + SOFTHSM_MODULE + "\ntoken_pin = " + USER_PIN + "\n");
    ::chmod(settings_file_path().c_str(), 0600);

    Agent agent(dir / "agent.log");
    ASSERT_TRUE(port_open()) << read_text(dir / "agent.log");

    // A cross-reference stream with object streams, as qpdf writes it.
    const std::string pdf =
        pdftest::through_qpdf(pdftest::simple_pdf(), "--object-streams=generate");
    const Answer signed_answer = post_sign_pdf(dir, serial, pdf);
    ASSERT_EQ(signed_answer.status, 200) << signed_answer.body;
    const std::string prefix = "{\"pdf_assinado\":\"";
    ASSERT_TRUE(signed_answer.body.starts_with(prefix)) << signed_answer.body;
    ASSERT_TRUE(signed_answer.body.ends_with("\"}")) << signed_answer.body;
    const std::string base64 =
        signed_answer.body.substr(prefix.size(), signed_answer.body.size() - prefix.size() - 2);
    pdftest::expect_valid_signed_pdf(pdftest::unbase64(base64), "through the agent");

    const Answer refused = post_sign_pdf(dir, "00" + serial, pdf);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "{\"erro\":\"Certificado com esse serial não encontrado.\"}");

    const std::string log = read_text(dir / "agent.log");
    EXPECT_NE(log.find("Chave privada encontrada, assinando PDF...\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace agente
