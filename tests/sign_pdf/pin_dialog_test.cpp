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
#include "wait.hpp"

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

    // Starts the agent with `settings` and, unless `program` names another, the stand-in.
    void start(const std::string& module, const std::string& settings,
               std::optional<std::string> program = std::nullopt) {
        stop();
        fs::create_directories(dir / "agente-pki");
        write_text(settings::settings_file_path(),
                   "pkcs11_module = " + module +
                       "\npinentry_program = " + program.value_or(pinentry.program().string()) +
                       "\nconsent_timeout_seconds = 5\n" + settings);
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

// The fake module, whose token flags each case sets, holding a certificate and key that sign.
class PinDialogFakeToken : public PinDialogRun {
  protected:
    FakeModule fake{dir / "fake.so", ""};
    const std::string serial = "5A";

    void SetUp() override {
        auto key = testing::store::rsa2048();
        auto certificate = testing::store::make_certificate(
            {.common_name = "MARIA DA SILVA:12345678901", .serial_hex = serial, .key = key});
        const auto der = testing::store::der_of(certificate.get());
        write_text(fake.path + ".der", std::string(der.begin(), der.end()));
        write_text(fake.path + ".key", testing::store::key_pem(key.get()));
    }
    std::size_t logins() const { return count(fake.calls(), "Login "); }
    std::size_t signatures() const { return count(fake.calls(), "\nSign\n"); }
};

// A card close to blocking: the dialog warns when the token says a wrong PIN was typed or one
// try is left, and the last try is spent only after that warning; a blocked PIN is never tried
// and no dialog is shown for it. A refused PIN is tried once and not asked again in the run.
TEST_F(PinDialogFakeToken, CardCloseToBlocking) {
    start(fake.path, "site_consent = ask\n");
    const struct {
        std::string behaviour;
        std::string answer;  // empty: no dialog is expected
        int status;
        std::string body_start;
        std::string warning;
        std::size_t logins;
    } cases[] = {
        {"fail Login a0", "pin:1111", 400,
         R"({"erro":"Function::Login: PKCS11 error: The specified PIN is incorrect)", "", 1},
        {"", "pin:1111", 200, R"({"pdf_assinado":")", "", 1},
        {"flags 10000", "pin:1111", 200, R"({"pdf_assinado":")", std::string(COUNT_LOW_WARNING), 1},
        {"flags 30000", "pin:1111", 200, R"({"pdf_assinado":")", std::string(FINAL_TRY_WARNING), 1},
        {"flags 20000", "cancel", 400, erro(PIN_CANCELLED_TEXT), std::string(FINAL_TRY_WARNING), 0},
        {"flags 40000", "", 400, erro(PIN_LOCKED_TEXT), "", 0},
        {"flags 60000", "", 400, erro(PIN_LOCKED_TEXT), "", 0},
    };
    std::size_t shown = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fake.behave(c.behaviour);
        const std::size_t logins_before = logins();
        const std::size_t signatures_before = signatures();
        RawResponse r = c.answer.empty() ? sign(serial, std::nullopt)
                                         : answered(++shown, c.answer, serial, std::nullopt);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body;
        EXPECT_EQ(logins() - logins_before, c.logins) << fake.calls();
        // Nothing is signed but after a PIN the token took.
        EXPECT_EQ(signatures() - signatures_before, c.status == 200 ? 2u : 0u) << fake.calls();
        ASSERT_EQ(pinentry.dialogs().size(), shown);
        if (c.answer.empty()) continue;
        const std::string dialog = pinentry.dialogs().back();
        EXPECT_NE(dialog.find("Certificado: MARIA DA SILVA%0a"), std::string::npos) << dialog;
        for (auto warning : {FINAL_TRY_WARNING, COUNT_LOW_WARNING})
            EXPECT_EQ(dialog.find(warning) != std::string::npos, c.warning == warning) << dialog;
    }
}

// The card reaching its last try while the dialog is open (another program's wrong PIN): the
// user was not warned, so the PIN typed is not used.
TEST_F(PinDialogFakeToken, LastTryReachedWhileTypingIsNotSpent) {
    start(fake.path, "site_consent = ask\n");
    auto pending = std::async(std::launch::async, [&] { return sign(serial, std::nullopt); });
    ASSERT_TRUE(testing::wait_until([&] { return pinentry.dialogs().size() == 1; }));
    fake.behave("flags 20000");
    ASSERT_TRUE(pinentry.answer(1, "pin:1111"));
    RawResponse r = pending.get();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, erro(PIN_BECAME_FINAL_TRY_TEXT));
    EXPECT_EQ(logins(), 0u) << fake.calls();
}

// Which login a run makes, by the settings and the display: a configured token_pin is used with no
// dialog; without one the PIN is asked whenever a dialog can be shown; with none, today's text
// asks for token_pin, or, when site_consent = ask demands dialogs, the run says none could be
// shown.
TEST_F(PinDialogFakeToken, ConfiguredPinOrDialogByTheSettings) {
    const std::string missing = (dir / "nao-existe").string();
    const struct {
        std::string settings;
        std::optional<std::string> display;
        std::optional<std::string> program;
        std::string answer;  // empty: no dialog
        int status;
        std::string body_start;
    } cases[] = {
        {"token_pin = 4321\n", ":0", std::nullopt, "", 200, R"({"pdf_assinado":")"},
        {"", std::nullopt, std::nullopt, "", 400, erro(NOT_CONFIGURED)},
        {"", ":0", missing, "", 400, erro(NOT_CONFIGURED)},
        {"site_consent = off\n", std::nullopt, std::nullopt, "", 400, erro(NOT_CONFIGURED)},
        {"site_consent = off\n", ":0", std::nullopt, "cancel", 400, erro(PIN_CANCELLED_TEXT)},
        {"", ":0", std::nullopt, "pin:2468", 200, R"({"pdf_assinado":")"},
        {"site_consent = ask\n", std::nullopt, missing, "", 400, erro(PIN_NO_DIALOG_TEXT)},
    };
    std::size_t shown = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings + c.display.value_or("(no display)") + c.program.value_or(""));
        testing::ScopedEnvironment display("DISPLAY", c.display);
        testing::ScopedEnvironment wayland("WAYLAND_DISPLAY", std::nullopt);
        start(fake.path, c.settings, c.program);
        RawResponse r = c.answer.empty() ? sign(serial, std::nullopt)
                                         : answered(++shown, c.answer, serial, std::nullopt);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body;
        EXPECT_EQ(pinentry.dialogs().size(), shown);
    }
    EXPECT_EQ(count(fake.calls(), "Login 4321\n"), 1u);
    EXPECT_EQ(count(fake.calls(), "Login 2468\n"), 1u);
}

}  // namespace
}  // namespace agente
