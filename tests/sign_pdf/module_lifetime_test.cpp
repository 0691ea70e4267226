// Signing runs on one module registry, as the agent makes them: the module is loaded and
// initialised by the first run only, while every run still reads the slots and logs in afresh.
// The fake module (with a certificate and key that really sign) reports slot changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "assinatura/sign_pdf/sign_pdf_with_token.hpp"
#include "assinatura/sign_pdf/testing.hpp"
#include "assinatura/token/module_discovery.hpp"
#include "settings/settings.hpp"
#include "support.hpp"
#include "test_support.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;

std::size_t count_calls(const FakeModule& module, const std::string& call) {
    std::istringstream in(module.calls());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == call;
    return n;
}

class ModuleLifetimeTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    const std::string module_path = (dir / "token.so").string();
    ModuleRegistry modules;

    void SetUp() override {
        fs::create_directories(dir / "agente-pki");
        write_text(settings::settings_file_path(),
                   "pkcs11_module = " + module_path + "\ntoken_pin = 1234\n");
        ::chmod(settings::settings_file_path().c_str(), 0600);
        testing::reset_token_pin_setting();
        // The certificate every object of the fake module gives, with the key its C_Sign uses.
        ASSERT_TRUE(
            run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=TOKEN:12345678901 "
                "-set_serial 0x5A17 -days 30 -keyout " +
                module_path + ".key -outform DER -out " + module_path + ".der 2>/dev/null"));
    }
    void TearDown() override { testing::reset_token_pin_setting(); }

    Result<std::string> sign() {
        agente::testing::pdf::StderrCapture quiet;
        return sign_pdf_with_token(
            modules, "5a17", agente::testing::pdf::base64(agente::testing::pdf::simple_pdf()));
    }
};

std::string error_of(const Result<std::string>& result) {
    return result ? "(assinado)" : result.error();
}

TEST_F(ModuleLifetimeTest, RunsShareOneLoadAndLogInEachOnTheirOwn) {
    FakeModule token(dir / "token.so", "");
    EXPECT_EQ(error_of(sign()), "(assinado)");
    EXPECT_EQ(error_of(sign()), "(assinado)");

    EXPECT_EQ(count_calls(token, "GetFunctionList"), 1u);
    EXPECT_EQ(count_calls(token, "Initialize"), 1u);
    EXPECT_EQ(count_calls(token, "Finalize"), 0u);
    EXPECT_EQ(count_calls(token, "Login 1234"), 2u);
    EXPECT_EQ(count_calls(token, "OpenSession"), 2u);
    EXPECT_EQ(count_calls(token, "CloseSession"), 2u);
    EXPECT_TRUE(is_loaded(token.path));

    modules.close();
    EXPECT_EQ(count_calls(token, "Finalize"), 1u);
    EXPECT_FALSE(is_loaded(token.path));
}

TEST_F(ModuleLifetimeTest, TokenPulledOutAndPluggedBackIsFoundAgain) {
    FakeModule token(dir / "token.so", "");
    EXPECT_EQ(error_of(sign()), "(assinado)");
    token.behave("slots 0");
    EXPECT_EQ(error_of(sign()), NO_MODULE_TEXT);
    token.behave("slots 2");
    EXPECT_EQ(error_of(sign()), "(assinado)");
    EXPECT_EQ(count_calls(token, "Initialize"), 1u);
}

TEST_F(ModuleLifetimeTest, ModuleMissingAtTheFirstRunIsUsedAtTheNext) {
    EXPECT_EQ(error_of(sign()), NO_MODULE_TEXT);
    FakeModule token(dir / "token.so", "");
    EXPECT_EQ(error_of(sign()), "(assinado)");
    EXPECT_EQ(count_calls(token, "Initialize"), 1u);
}

}  // namespace
}  // namespace agente
