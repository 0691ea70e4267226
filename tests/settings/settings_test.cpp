// The settings file read once into one value: every key, the defaults, and what each state of the
// file gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "environment.hpp"
#include "settings/settings.hpp"
#include "stderr_capture.hpp"
#include "temp_dir.hpp"

namespace agente::settings {
namespace {

namespace fs = std::filesystem;
using agente::testing::ScopedEnvironment;
using agente::testing::StderrCapture;
using agente::testing::TempDir;

// Leading spaces, no spaces around the equals sign, and a trailing space with a carriage return
// are all trimmed; a line without an equals sign and an unknown key set nothing.
TEST(SettingsValue, EveryKeyGoesIntoOneValue) {
    const Settings s = parse_settings(
        "# comentário\n"
        "  pkcs11_module = /a.so\n"
        "pkcs11_module=/b.so \r\n"
        "pkcs11_module =\n"
        "icp_brasil_policy = PA_PAdES_AD_RB_v1_0\n"
        "icp_brasil_policy = PA_PAdES_AD_RB_v1_1\n"
        "allowed_origin = https://a.example\n"
        "allowed_origin = http://localhost:8080\n"
        "token_pin = 1234\n"
        "site_consent = off\n"
        "consent_timeout_seconds = 15\n"
        "pinentry_program = /usr/bin/pinentry-gtk-2\n"
        "max_pdf_bytes = 1048576\n"
        "linha sem igual\n"
        "chave_desconhecida = 1\n");
    // pkcs11_module gathers its values in order and its empty third line adds nothing, so three
    // lines give two modules; icp_brasil_policy keeps the last of its two.
    EXPECT_EQ(s.pkcs11_modules, (std::vector<std::string>{"/a.so", "/b.so"}));
    EXPECT_EQ(s.icp_brasil_policy, "PA_PAdES_AD_RB_v1_1");
    EXPECT_EQ(s.allowed_origins,
              (std::vector<std::string>{"https://a.example", "http://localhost:8080"}));
    ASSERT_TRUE(s.token_pin);
    EXPECT_EQ(s.token_pin->view(), "1234");
    EXPECT_EQ(s.site_consent, SiteConsent::off);
    EXPECT_EQ(s.consent_timeout, std::chrono::seconds(15));
    EXPECT_EQ(s.pinentry_program, "/usr/bin/pinentry-gtk-2");
    EXPECT_EQ(s.max_pdf_bytes, 1048576u);
}

// Nothing set gives empty lists, absent options, a 60-second consent timeout and 104857600 bytes,
// which is 100 MiB, as the PDF limit.
TEST(SettingsValue, DefaultsAndValuesAKeyCannotTake) {
    const Settings none = parse_settings("");
    EXPECT_TRUE(none.pkcs11_modules.empty());
    EXPECT_FALSE(none.icp_brasil_policy);
    EXPECT_TRUE(none.allowed_origins.empty());
    EXPECT_FALSE(none.token_pin);
    EXPECT_FALSE(none.site_consent);
    EXPECT_EQ(none.consent_timeout, std::chrono::seconds(60));
    EXPECT_FALSE(none.pinentry_program);
    EXPECT_EQ(none.max_pdf_bytes, 104857600u);

    // An empty value clears a single-valued key; a bad one is traced and leaves the default.
    StderrCapture traces;
    // Traces follow the order of the lines: the empty values and the policy "x" leave none, and
    // the later valid site_consent = ask replaces the ignored "talvez".
    const Settings bad = parse_settings(
        "token_pin = 1\ntoken_pin =\nicp_brasil_policy = x\nicp_brasil_policy =\n"
        "site_consent = talvez\nsite_consent = ask\n"
        "consent_timeout_seconds = 0\nconsent_timeout_seconds = 3601\n"
        "consent_timeout_seconds = 1s\nmax_pdf_bytes = -1\nmax_pdf_bytes = 0\n"
        "max_pdf_bytes = 18446744073709551616\n");
    EXPECT_FALSE(bad.token_pin);
    EXPECT_FALSE(bad.icp_brasil_policy);
    EXPECT_EQ(bad.site_consent, SiteConsent::ask);
    // 0 and 3601 fall outside 1 to 3600 and "1s" is not a plain number, so the default stays.
    EXPECT_EQ(bad.consent_timeout, std::chrono::seconds(60));
    // -1 and 0 are refused, as is 18446744073709551616, one past the largest 64-bit unsigned
    // value.
    EXPECT_EQ(bad.max_pdf_bytes, 104857600u);
    EXPECT_EQ(traces.text(),
              "Configuração site_consent ignorada: \"talvez\" não é ask nem off\n"
              "Configuração consent_timeout_seconds ignorada: \"0\" não é um número de segundos "
              "de 1 a 3600\n"
              "Configuração consent_timeout_seconds ignorada: \"3601\" não é um número de "
              "segundos de 1 a 3600\n"
              "Configuração consent_timeout_seconds ignorada: \"1s\" não é um número de "
              "segundos de 1 a 3600\n"
              "Configuração max_pdf_bytes ignorada: \"-1\" não é um número de bytes\n"
              "Configuração max_pdf_bytes ignorada: \"0\" não é um número de bytes\n"
              "Configuração max_pdf_bytes ignorada: \"18446744073709551616\" não é um número de "
              "bytes\n");
}

// XDG_CONFIG_HOME points at the temporary folder for each test, so settings_file_path() lands on
// file; SetUp creates its folder, and write sets the mode after writing, 0600 unless given.
class SettingsFileTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnvironment config{"XDG_CONFIG_HOME", dir.path().string()};
    fs::path file = dir / "agente-pki/agente-pki.conf";

    void SetUp() override { fs::create_directories(file.parent_path()); }
    void write(const std::string& text, mode_t mode = 0600) {
        agente::testing::write_file(file, text);
        ::chmod(file.c_str(), mode);
    }
};

TEST_F(SettingsFileTest, FollowsXdg) {
    EXPECT_EQ(settings_folder(), file.parent_path());
    EXPECT_EQ(settings_file_path(), file.string());
    // A relative XDG_CONFIG_HOME is not used: the path falls back to HOME's .config.
    ScopedEnvironment relative("XDG_CONFIG_HOME", "relativo");
    ScopedEnvironment home("HOME", "/home/titular");
    EXPECT_EQ(settings_file_path(), "/home/titular/.config/agente-pki/agente-pki.conf");
}

TEST_F(SettingsFileTest, ReadWithWhatItsPermissionsSay) {
    write("token_pin = 4321\nallowed_origin = https://a.example\n", 0600);
    Settings s = load_settings();
    EXPECT_EQ(s.file_state, FileState::read);
    EXPECT_TRUE(s.private_to_user);
    EXPECT_FALSE(s.writable_by_others);
    EXPECT_EQ(s.allowed_origins, std::vector<std::string>{"https://a.example"});
    // A read file carries the stamp settings_file_stamp gives for the path, and that stamp is not
    // the empty one.
    EXPECT_EQ(s.stamp, settings_file_stamp(file.string()));
    EXPECT_NE(s.stamp, FileStamp{});

    ::chmod(file.c_str(), 0640);
    // Group read (0640) ends private_to_user without making the file writable by others; write
    // permission for others (0602) sets writable_by_others.
    s = load_settings();
    EXPECT_FALSE(s.private_to_user);
    EXPECT_FALSE(s.writable_by_others);
    ::chmod(file.c_str(), 0602);
    EXPECT_TRUE(load_settings().writable_by_others);
}

// Whatever is at the path, the read answers at once: a FIFO or a device never makes it wait.
TEST_F(SettingsFileTest, EveryStateOfThePath) {
    // A missing file reports missing, and its stamp equals the default FileStamp.
    EXPECT_EQ(load_settings().file_state, FileState::missing);
    EXPECT_EQ(settings_file_stamp(file.string()), FileStamp{});

    fs::create_directory(file);
    EXPECT_EQ(load_settings().file_state, FileState::not_regular);
    fs::remove(file);

    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(load_settings().file_state, FileState::not_regular);
    fs::remove(file);

    // A link to /dev/zero is judged by its target, a device, and counts as not regular.
    fs::create_symlink("/dev/zero", file);
    EXPECT_EQ(load_settings().file_state, FileState::not_regular);
    fs::remove(file);

    // Lines after the first 64 KiB count; over 1 MiB the whole file is refused with a trace.
    write(std::string(100 * 1024, '#') + "\nallowed_origin = https://a.example\n");
    // The origin line comes after 100 KiB of comment, past the first 64 KiB, and still counts.
    EXPECT_EQ(load_settings().allowed_origins, std::vector<std::string>{"https://a.example"});
    // 1 MiB less one '#' plus the newline is exactly 1 MiB, which is still read.
    write(std::string(1024 * 1024 - 1, '#') + "\n");
    EXPECT_EQ(load_settings().file_state, FileState::read);
    // Here the file exceeds 1 MiB, so no line of it is used and the refusal is traced in one line.
    write(std::string(1024 * 1024, '#') + "\nallowed_origin = https://a.example\n");
    StderrCapture traces;
    const Settings large = load_settings();
    EXPECT_EQ(large.file_state, FileState::too_large);
    EXPECT_TRUE(large.allowed_origins.empty());
    EXPECT_EQ(traces.text(), "Arquivo de configuração do agente ignorado: maior que 1 MiB (" +
                                 file.string() + ")\n");

    if (::geteuid() != 0) {  // root reads any file
        // With mode 0 an existing regular file cannot be opened, and the state says so.
        write("token_pin = 1\n", 0);
        EXPECT_EQ(load_settings().file_state, FileState::unreadable);
    }
}

}  // namespace
}  // namespace agente::settings
