// The token_pin setting: read from the user's settings file and kept until it changes, refused
// from a file others can read, each run given its own copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "assinatura/sign_pdf/testing.hpp"
#include "assinatura/sign_pdf/token_pin.hpp"
#include "settings/pin_writer.hpp"
#include "settings/settings.hpp"
#include "test_support.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;

class PinSettingTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    fs::path file = dir / "agente-pki/agente-pki.conf";

    void SetUp() override {
        testing::reset_token_pin_setting();
        fs::create_directories(file.parent_path());
    }
    void TearDown() override { testing::reset_token_pin_setting(); }
    void write(const std::string& text, mode_t mode) {
        write_text(file, text);
        ::chmod(file.c_str(), mode);
    }
};

TEST_F(PinSettingTest, ReadsThePinFromAPrivateFile) {
    write("# PIN do token\n  # token_pin = 0000\npkcs11_module = /x.so\n token_pin =  4321 \r\n",
          0600);
    auto pin = token_pin_copy(settings::load_settings());
    ASSERT_TRUE(pin) << pin.error();
    ASSERT_TRUE(*pin);
    EXPECT_EQ((*pin)->view(), "4321");
}

TEST_F(PinSettingTest, RefusesAFileOthersCanAccess) {
    for (mode_t mode : {0644, 0640, 0604, 0620}) {
        write("token_pin = 4321\n", mode);
        auto pin = token_pin_copy(settings::load_settings());
        ASSERT_FALSE(pin) << std::oct << mode;
        EXPECT_EQ(pin.error(),
                  "O arquivo de configuração do agente pode ser lido por outros usuários; o "
                  "token_pin dele não será usado. Restrinja o acesso a ele com: chmod 600");
    }
    // Fixed without restarting the agent.
    ::chmod(file.c_str(), 0600);
    auto pin = token_pin_copy(settings::load_settings());
    ASSERT_TRUE(pin && *pin);
    EXPECT_EQ((*pin)->view(), "4321");
}

TEST_F(PinSettingTest, MissingPinIsNotAnError) {
    for (std::string text :
         {"", "# token_pin = 1234\n", "token_pin =\n", "pkcs11_module = /a.so\n"}) {
        write(text, 0644);
        auto pin = token_pin_copy(settings::load_settings());
        ASSERT_TRUE(pin) << text;
        EXPECT_FALSE(*pin) << text;
    }
    fs::remove(file);
    auto pin = token_pin_copy(settings::load_settings());
    ASSERT_TRUE(pin);
    EXPECT_FALSE(*pin);
}

// Kept once read, and read again when the file changes (so that a corrected PIN is used without
// restarting the agent).
TEST_F(PinSettingTest, KeptUntilTheFileChanges) {
    write("token_pin = 1111\n", 0600);
    ASSERT_TRUE(token_pin_copy(settings::load_settings()));
    // Same size and time: taken for the same file, so the kept PIN is used.
    const auto written = fs::last_write_time(file);
    write("token_pin = 2222\n", 0600);
    fs::last_write_time(file, written);
    auto pin = token_pin_copy(settings::load_settings());
    ASSERT_TRUE(pin && *pin);
    EXPECT_EQ((*pin)->view(), "1111");

    write("token_pin = 33333\n", 0600);
    pin = token_pin_copy(settings::load_settings());
    ASSERT_TRUE(pin && *pin);
    EXPECT_EQ((*pin)->view(), "33333");
    fs::remove(file);
    pin = token_pin_copy(settings::load_settings());
    ASSERT_TRUE(pin);
    EXPECT_FALSE(*pin);
}

}  // namespace
}  // namespace agente

namespace agente {
namespace {

TEST_F(PinSettingTest, WritingThePinReplacesTheSettingAndKeepsTheRest) {
    // A new file: private from the start.
    ASSERT_TRUE(settings::write_token_pin_setting("1111"));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(file), "token_pin = 1111\n");

    write("# PIN\npkcs11_module = /x.so\ntoken_pin = 0000\r\npkcs11_module = /y.so\ntoken_pin=9",
          0600);
    auto first = token_pin_copy(
        settings::load_settings());  // read before the change: the new PIN must replace it
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(settings::write_token_pin_setting("4321"));
    EXPECT_EQ(read_text(file),
              "# PIN\npkcs11_module = /x.so\ntoken_pin = 4321\npkcs11_module = /y.so\n");
    auto pin = token_pin_copy(settings::load_settings());
    ASSERT_TRUE(pin && *pin) << (pin ? "" : pin.error());
    EXPECT_EQ((*pin)->view(), "4321");
}

}  // namespace
}  // namespace agente
