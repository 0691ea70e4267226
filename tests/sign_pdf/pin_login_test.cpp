// The login with the settings file's PIN, guarding the card: against the fake module whose
// answers each test sets, and once against a real SoftHSM2 token.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "assinatura/sign_pdf/testing.hpp"
#include "assinatura/sign_pdf/token_pin.hpp"
#include "assinatura/token/token_operations.hpp"
#include "settings/settings.hpp"
#include "test_support.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;

class PinLogin : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    // Called after every test so that a PIN refusal remembered by one test cannot turn the first
    // attempt of the next into a refusal.
    void TearDown() override { testing::reset_token_pin_setting(); }
};

// The fake at "pad.so" is created with "protected" and the one at "plain.so" with ""; with no PIN,
// only the first may log in, and the second must fail before any Login call.
TEST_F(PinLogin, LoginWithoutPinUsesThePinPadOrFails) {
    FakeModule pad(dir / "pad.so", "protected");
    FakeModule plain(dir / "plain.so", "");
    // Both fakes go through the same load, open and login steps; the branch below picks the
    // expectation by the fake's address.
    for (const auto* fake : {&pad, &plain}) {
        auto module = load_token_module(fake->path);
        ASSERT_TRUE(module) << module.error();
        auto session = open_token_session(*module, 10);
        ASSERT_TRUE(session) << session.error();
        auto login = login_with_token_pin(*session, TokenPin());
        if (fake == &pad) {
            EXPECT_TRUE(login) << login.error();
            // The call log is one call per line, so this pair shows that the token information was
            // read just before a Login with no PIN.
            EXPECT_NE(fake->calls().find("GetTokenInfo\nLogin NULL\n"), std::string::npos);
        } else {
            ASSERT_FALSE(login);
            EXPECT_EQ(login.error(),
                      "PIN do token não configurado: defina token_pin no arquivo de configuração "
                      "do agente");
            // No Login line at all: a token without "protected" is never sent a login attempt when
            // the settings give no PIN.
            EXPECT_EQ(fake->calls().find("Login"), std::string::npos);
        }
    }
    // With a PIN the PIN is used, even on a token with a pad.
    auto module = load_token_module(pad.path);
    auto session = open_token_session(*module, 10);
    ASSERT_TRUE(session);
    EXPECT_TRUE(login_with_token_pin(*session, TokenPin(SecretText("4321"))));
    // The three lines in a row show a fresh session, the token information read, then the login
    // with the configured PIN rather than with no PIN.
    EXPECT_NE(pad.calls().find("OpenSession\nGetTokenInfo\nLogin 4321\n"), std::string::npos)
        << pad.calls();
}

// A wrong PIN must not become one more failed login per page request: a card blocks after a few,
// and only its issuer can undo that.
TEST_F(PinLogin, ARefusedPinIsNotTriedAgainUntilTheSettingsFileChanges) {
    // After one refusal, every attempt must return this text without calling Login on the module.
    const std::string refused =
        "PIN do token recusado; corrija token_pin no arquivo de "
        "configuração do agente";
    // This path sits under XDG_CONFIG_HOME, which the fixture set to the temporary folder, so
    // settings::load_settings reads this file.
    const fs::path conf = dir / "agente-pki/agente-pki.conf";
    fs::create_directories(conf.parent_path());
    write_text(conf, "token_pin = 9999\n");
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    // Counts "Login " entries; restarting the search at at + 1 counts each entry once, and a log
    // with none gives 0.
    auto login_count = [](const FakeModule& fake) {
        std::string calls = fake.calls();
        std::size_t n = 0;
        for (auto at = calls.find("Login "); at != std::string::npos;
             at = calls.find("Login ", at + 1))
            ++n;
        return n;
    };
    // Runs the whole chain from the settings file to the login and returns "ok" or the first error
    // text, so each step's refusal can be compared as a string.
    auto attempt = [](const FakeModule& fake) -> std::string {
        auto pin = token_pin_copy(settings::load_settings());
        if (!pin) return pin.error();
        auto module = load_token_module(fake.path);
        if (!module) return module.error();
        auto session = open_token_session(*module, 10);
        if (!session) return session.error();
        auto login = login_with_token_pin(*session, *pin);
        return login ? "ok" : login.error();
    };
    // Each return value is paired with the description that the first refused login's message must
    // contain after its fixed prefix.
    for (const auto& [rv, description] :
         {std::pair{"a0", std::string("The specified PIN is incorrect")},
          std::pair{"a2", std::string("The specified PIN is too long or too short.")},
          std::pair{"a4", std::string("The specified PIN is “locked”")}}) {
        SCOPED_TRACE(rv);
        // Without this reset the refusal from the previous return value would still be remembered,
        // the first attempt would return the refused text, and the starts_with check would fail.
        testing::reset_token_pin_setting();
        FakeModule fake(dir / (std::string("refusing-") + rv + ".so"),
                        std::string("fail Login ") + rv);
        EXPECT_TRUE(attempt(fake).starts_with("Function::Login: PKCS11 error: " + description));
        // Three more attempts all get the refused text, and a count of 1 shows that only the first
        // one reached the module.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt(fake), refused);
        EXPECT_EQ(login_count(fake), 1u) << fake.calls();
    }

    // Another token that would take it changes nothing: the PIN in the file is the same.
    FakeModule accepting(dir / "accepting.so", "");
    // Zero logins on this module show that the refusal follows the PIN in the settings file, not
    // the module that refused it.
    EXPECT_EQ(attempt(accepting), refused);
    EXPECT_EQ(login_count(accepting), 0u);
    // Once the file changes, its PIN is read and tried again.
    write_text(conf, "token_pin = 12345\n");
    // Rewriting the file with a different PIN is enough for the next attempt to log in, with no
    // reset call.
    EXPECT_EQ(attempt(accepting), "ok");
    EXPECT_NE(accepting.calls().find("Login 12345\n"), std::string::npos) << accepting.calls();
}

TEST_F(PinLogin, ABlockedPinOrItsLastTryIsNeverSpent) {
    // flags is the text the fake is configured with after "flags "; an empty text means the login
    // must go through.
    const struct {
        std::string flags, text;
    } cases[] = {
        {"40000",
         "PIN do token bloqueado; o agente não tenta o login. O desbloqueio é feito com "
         "quem emitiu o token ou cartão"},
        {"20000",
         "Resta só uma tentativa de PIN no token; o agente não a usa com o token_pin "
         "configurado. Confira o PIN no programa do fabricante do token"},
        {"60000",
         "PIN do token bloqueado; o agente não tenta o login. O desbloqueio é feito com "
         "quem emitiu o token ou cartão"},
        {"10000", ""},  // CKF_USER_PIN_COUNT_LOW alone: a wrong try was made, more are left
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // Each case gets its own module file, so no fake's call log mixes with another's.
        FakeModule fake(dir / ("flags-" + c.flags + ".so"), "flags " + c.flags);
        auto module = load_token_module(fake.path);
        ASSERT_TRUE(module) << module.error();
        auto session = open_token_session(*module, 10);
        ASSERT_TRUE(session) << session.error();
        auto login = login_with_token_pin(*session, TokenPin(SecretText("4321")));
        // Only "10000" goes on to a Login; "60000" gets the same text as "40000", so the blocked
        // message wins when both of its flags are set.
        if (c.text.empty()) {
            EXPECT_TRUE(login) << login.error();
        } else {
            ASSERT_FALSE(login);
            EXPECT_EQ(login.error(), c.text);
            // A blocked PIN or a last try must fail before any Login call, so the card's counter
            // is never touched.
            EXPECT_EQ(fake.calls().find("Login"), std::string::npos) << fake.calls();
        }
    }
}

// The same settings-to-login path against a real SoftHSM2 token initialised here, with USER_PIN
// written into the settings file.
TEST_F(PinLogin, LogsInWithThePinOfTheSettingsFileOnSoftHsm) {
    SoftHsm hsm(dir / "hsm");
    hsm.init_token("Token");
    fs::create_directories(dir / "agente-pki");
    auto file = dir / "agente-pki/agente-pki.conf";
    write_text(file, "token_pin = " + USER_PIN + "\n");
    ::chmod(file.c_str(), 0600);
    auto pin = token_pin_copy(settings::load_settings());
    // The second check needs the copied TokenPin itself to test true, not just the result to hold
    // a value.
    ASSERT_TRUE(pin && *pin);
    auto session = session_on_first_token();
    ASSERT_TRUE(session) << session.error();
    auto login = login_with_token_pin(*session, *pin);
    EXPECT_TRUE(login) << login.error();
}

}  // namespace
}  // namespace agente
