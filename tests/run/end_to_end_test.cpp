// POST /sign_pdf through the agent's binary, with a SoftHSM2 token and a settings file in
// temporary folders: the answer's PDF passes the validators, a failure comes back as 400.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>

#include "agent_process.hpp"
#include "assinatura/token/settings.hpp"
#include "support.hpp"
#include "test_support.hpp"
#include "utils/serial.hpp"

namespace agente {
namespace {

using namespace token_test;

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

    testing::AgentProcess agent(
        AGENTE_BINARY,
        {.data = dir / "data", .config = dir.path(), .softhsm_conf = std::getenv("SOFTHSM2_CONF")});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();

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

    EXPECT_NE(agent.err().find("Chave privada encontrada, assinando PDF...\n"), std::string::npos)
        << agent.err();
}

}  // namespace
}  // namespace agente
