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

// Builds the request body as JSON with the serial and the PDF in base64 under frase. extra_members
// is pasted just before the closing brace, so it must start with a comma. body.json and
// answer.json in dir are overwritten on each call.
Answer post_sign_pdf(const TempDir& dir, const std::string& serial, const std::string& pdf,
                     const std::string& extra_members = "") {
    write_text(dir / "body.json", "{\"serial\":\"" + serial + "\",\"frase\":\"" +
                                      pdftest::base64(pdf) + "\"" + extra_members + "}");
    auto result = pdftest::run("curl -s -o " + (dir / "answer.json").string() +
                               " -w '%{http_code}' -H 'Content-Type: application/json' "
                               "--data-binary @" +
                               (dir / "body.json").string() + " http://127.0.0.1:60320/sign_pdf");
    // curl -s prints nothing but the code given to -w, so atoi reads that code whole; output with
    // no leading digits gives 0.
    return {std::atoi(result.output.c_str()), read_text(dir / "answer.json")};
}

TEST(SignPdfEndToEnd, SignsThroughTheAgentAndAnswersFailuresWith400) {
    TempDir dir;
    // With both folders inside the temporary one, settings_file_path() resolves under dir, which
    // is why agente-pki is created there before the settings are written.
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    SoftHsm hsm{dir / "hsm"};
    hsm.init_token("Token");
    auto der = hsm.add_key_and_certificate("Token", "rsa:2048", "01");
    // d2i_X509 moves the pointer it is given past the certificate, so a separate cursor leaves der
    // untouched; the serial is taken as text before the certificate is freed.
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    const std::string serial = serial_text(certificate);
    X509_free(certificate);
    fs::create_directories(dir / "agente-pki");
    // The settings name the SoftHSM2 module, the PIN and the v1.0 policy; the chmod that follows
    // leaves the file readable by the user alone.
    write_text(settings_file_path(), "pkcs11_module = " + SOFTHSM_MODULE + "\ntoken_pin = " +
                                         USER_PIN + "\nicp_brasil_policy = PA_PAdES_AD_RB_v1_0\n");
    ::chmod(settings_file_path().c_str(), 0600);

    // The agent gets the same data and config folders and the test's SoftHSM2 settings, so it
    // finds the token made above; nothing is posted before it serves.
    testing::AgentProcess agent(
        AGENTE_BINARY,
        {.data = dir / "data", .config = dir.path(), .softhsm_conf = std::getenv("SOFTHSM2_CONF")});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();

    // An unknown format is refused before the token (or its module) is looked for.
    const Answer unknown =
        post_sign_pdf(dir, serial, pdftest::simple_pdf(), R"(,"formato":"cades")");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, R"({"erro":"Formato de assinatura desconhecido: cades"})");
    // The missing detection trace in the agent's stderr is what shows it.
    EXPECT_EQ(agent.err().find("Detectando biblioteca"), std::string::npos) << agent.err();

    // A cross-reference stream with object streams, as qpdf writes it.
    const std::string pdf =
        pdftest::through_qpdf(pdftest::simple_pdf(), "--object-streams=generate");
    const Answer signed_answer = post_sign_pdf(dir, serial, pdf);
    ASSERT_EQ(signed_answer.status, 200) << signed_answer.body;
    const std::string prefix = "{\"pdf_assinado\":\"";
    ASSERT_TRUE(signed_answer.body.starts_with(prefix)) << signed_answer.body;
    ASSERT_TRUE(signed_answer.body.ends_with("\"}")) << signed_answer.body;
    // The answer is exactly {"pdf_assinado":"…"}: cutting the prefix and the two closing
    // characters leaves the base64 alone.
    const std::string base64 =
        signed_answer.body.substr(prefix.size(), signed_answer.body.size() - prefix.size() - 2);
    const std::string signed_once = pdftest::unbase64(base64);
    pdftest::expect_valid_signed_pdf(signed_once, "through the agent");

    // Signed again, under the ICP-Brasil policy the settings name: appended to, and both valid.
    const Answer again =
        post_sign_pdf(dir, serial, signed_once, R"(,"formato":"pades-icp-brasil")");
    ASSERT_EQ(again.status, 200) << again.body;
    const std::string signed_twice =
        pdftest::unbase64(again.body.substr(prefix.size(), again.body.size() - prefix.size() - 2));
    // The first signed PDF is a prefix of the second, so the second signature was appended to it.
    EXPECT_TRUE(signed_twice.starts_with(signed_once));
    pdftest::expect_valid_signed_pdf(signed_twice, "signed again through the agent");
    EXPECT_NE(signed_twice.find("/SubFilter /ETSI.CAdES.detached"), std::string::npos);
    // The v1.0 policy's OID 2.16.76.1.7.1.11.1, as the container holds it in hexadecimal.
    EXPECT_NE(signed_twice.find("0607604c0107010b01"), std::string::npos);
    pdftest::TempDir check;
    const auto report =
        pdftest::run("pdfsig -nocert " + check.write("two.pdf", signed_twice).string());
    std::size_t valid = 0;
    // Each search restarts one byte past the last match, so every "Signature is Valid." line is
    // counted once; both signatures must report it.
    for (std::size_t at = report.output.find("Signature is Valid."); at != std::string::npos;
         at = report.output.find("Signature is Valid.", at + 1))
        ++valid;
    EXPECT_EQ(valid, 2u) << report.output;

    // Putting "00" before the serial is enough for no certificate to match, and the answer is 400
    // with the not-found text.
    const Answer refused = post_sign_pdf(dir, "00" + serial, pdf);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "{\"erro\":\"Certificado com esse serial não encontrado.\"}");

    // This trace shows the signed answers came from the token's key.
    EXPECT_NE(agent.err().find("Chave privada encontrada, assinando PDF...\n"), std::string::npos)
        << agent.err();
}

}  // namespace
}  // namespace agente
