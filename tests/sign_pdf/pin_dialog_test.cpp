// The PIN typed by the user when no token_pin is configured: the agent's binary over its port, a
// SoftHSM2 token or the fake module, and the pinentry stand-in, which records what the dialog
// said and answers as each test says.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "assinatura/sign_pdf/pin_dialog.hpp"
#include "assinatura/sign_pdf/token_pin.hpp"
#include "fake_pinentry.hpp"
#include "fixtures.hpp"
#include "raw_client.hpp"
#include "settings/settings.hpp"
#include "support.hpp"
#include "test_support.hpp"
#include "utils/serial.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;
using agente::testing::AGENT_PORT;
using agente::testing::FakePinentry;
using agente::testing::RawResponse;

const std::string PORTAL = "https://portal.example";
const std::string NOT_CONFIGURED =
    "PIN do token não configurado: defina token_pin no arquivo de configuração do agente";

std::string erro(std::string_view text) {
    return R"({"erro":")" + std::string(text) + "\"}";
}

// Occurrences of `needle` in `text`.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The agent with a settings file of no token_pin (unless a test adds one), the stand-in as its
// pinentry, and a module of the test's.
class PinDialogRun : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    SoftHsm hsm{dir / "hsm"};
    FakePinentry pinentry{AGENTE_FAKE_PINENTRY};
    std::optional<testing::AgentProcess> agent;
    std::string traces;  // standard output and error of every agent stopped so far

    void TearDown() override { stop(); }

    void start(const std::string& module, const std::string& settings) {
        stop();
        fs::create_directories(dir / "agente-pki");
        write_text(settings::settings_file_path(),
                   "pkcs11_module = " + module + "\npinentry_program = " +
                       pinentry.program().string() + "\nconsent_timeout_seconds = 5\n" + settings);
        ::chmod(settings::settings_file_path().c_str(), 0600);
        agent.emplace(AGENTE_BINARY,
                      testing::AgentHomes{.data = dir / "data",
                                          .config = dir.path(),
                                          .softhsm_conf = hsm.dir() / "softhsm2.conf"});
        ASSERT_TRUE(agent->wait_serving()) << agent->err();
    }
    void stop() {
        if (!agent) return;
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->wait(), 0) << agent->err();
        traces += agent->out() + agent->err();
        agent.reset();
    }

    static RawResponse sign(const std::string& serial, const std::optional<std::string>& origin) {
        std::vector<std::pair<std::string, std::string>> headers{
            {"content-type", "application/json"}};
        if (origin) headers.emplace_back("origin", *origin);
        const std::string body = R"({"serial":")" + serial + R"(","frase":")" +
                                 agente::testing::pdf::base64(agente::testing::pdf::simple_pdf()) +
                                 "\"}";
        return testing::exchange(AGENT_PORT,
                                 testing::make_request("POST", "/sign_pdf", headers, body));
    }
    // A signing request answered in dialog `shown` with `word`.
    RawResponse answered(std::size_t shown, const std::string& word, const std::string& serial,
                         const std::optional<std::string>& origin) {
        auto pending = std::async(std::launch::async, [&] { return sign(serial, origin); });
        EXPECT_TRUE(pinentry.answer(shown, word)) << "dialog " << shown;
        return pending.get();
    }
};

std::string serial_of(const std::vector<std::uint8_t>& der) {
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    std::string serial = serial_text(certificate);
    X509_free(certificate);
    return serial;
}

// On a real token: the dialog names who asks, the holder and the token; cancel signs nothing; a
// wrong PIN gives the token's text and is not asked again in that run; the right PIN signs. The
// PIN is found in no trace and no answer.
TEST_F(PinDialogRun, TypedPinOnSoftHsm) {
    hsm.init_token("MeuToken");
    const std::string serial = serial_of(hsm.add_key_and_certificate("MeuToken", "rsa:2048", "01"));
    const std::string pin = "8642097531";
    const std::string wrong = "5550001119";
    ASSERT_TRUE(run("SOFTHSM2_CONF=" + (hsm.dir() / "softhsm2.conf").string() +
                    " pkcs11-tool --module " + SOFTHSM_MODULE +
                    " --token-label MeuToken --login --pin " + USER_PIN +
                    " --change-pin --new-pin " + pin + " >/dev/null 2>&1"));
    // Consent asks for pages, but this one is listed: only the PIN dialog shows.
    start(SOFTHSM_MODULE, "site_consent = ask\nallowed_origin = " + PORTAL + "\n");

    std::vector<RawResponse> answers;
    answers.push_back(answered(1, "cancel", serial, PORTAL));
    EXPECT_EQ(answers.back().status, 400);
    EXPECT_EQ(answers.back().body, erro(PIN_CANCELLED_TEXT));
    EXPECT_EQ(answers.back().header("access-control-allow-origin"), PORTAL);
    const std::string first = pinentry.dialogs().at(0);
    EXPECT_NE(first.find("SETTITLE Agente PKI: PIN do token\n"), std::string::npos) << first;
    EXPECT_NE(first.find("SETDESC Pedido de assinatura feito por https://portal.example.%0a%0a"
                         "Certificado: Titular 01%0aToken: MeuToken%0a%0a"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("SETPROMPT PIN:\nGETPIN\n"), std::string::npos) << first;

    answers.push_back(answered(2, "pin:" + wrong, serial, std::nullopt));
    EXPECT_EQ(answers.back().status, 400);
    EXPECT_TRUE(answers.back().body.starts_with(
        R"({"erro":"Function::Login: PKCS11 error: The specified PIN is incorrect)"))
        << answers.back().body;
    EXPECT_NE(pinentry.dialogs().at(1).find("feito por um programa local."), std::string::npos);
    EXPECT_EQ(pinentry.dialogs().size(), 2u);  // asked once in that run

    // The next request asks again; SoftHSM2 now reports the wrong try.
    answers.push_back(answered(3, "pin:" + pin, serial, PORTAL));
    ASSERT_EQ(answers.back().status, 200) << answers.back().body;
    const std::string prefix = R"({"pdf_assinado":")";
    ASSERT_TRUE(answers.back().body.starts_with(prefix));
    const std::string signed_pdf = agente::testing::pdf::unbase64(
        answers.back().body.substr(prefix.size(), answers.back().body.size() - prefix.size() - 2));
    agente::testing::pdf::expect_valid_signed_pdf(signed_pdf, "PIN typed in the dialog");
    EXPECT_NE(pinentry.dialogs().at(2).find(std::string(COUNT_LOW_WARNING)), std::string::npos)
        << pinentry.dialogs().at(2);

    stop();
    std::string everything = signed_pdf + traces;
    for (const RawResponse& a : answers) {
        everything += a.status_line + a.body;
        for (const auto& [name, value] : a.headers) everything += name + value;
    }
    ASSERT_NE(traces.find("Pedindo o PIN do token ao usuário"), std::string::npos) << traces;
    EXPECT_EQ(count(everything, pin), 0u);
    EXPECT_EQ(count(everything, wrong), 0u);
}

}  // namespace
}  // namespace agente
