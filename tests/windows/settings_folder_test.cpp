// The settings folder and file under a user profile whose name the ANSI code page cannot spell
// ("ő" is not in code page 1252), against the real Windows API.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/windows.hpp"
#include "settings/settings.hpp"
#include "settings/settings_file.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace agente::settings;

// Sets (or, with nothing, removes) a variable of the process's wide environment for its lifetime.
class WideEnvironment {
  public:
    WideEnvironment(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
        wchar_t buffer[32768];
        const DWORD length = GetEnvironmentVariableW(name, buffer, std::size(buffer));
        if (length > 0 && length < std::size(buffer)) saved_ = std::wstring(buffer, length);
        SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
    ~WideEnvironment() { SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }
    WideEnvironment(const WideEnvironment&) = delete;
    WideEnvironment& operator=(const WideEnvironment&) = delete;

  private:
    const wchar_t* name_;
    std::optional<std::wstring> saved_;
};

class SettingsFolderTest : public ::testing::Test {
  protected:
    agente::testing::TempDir dir;
    fs::path app_data = dir.path() / L"João Szőke" / L"AppData" / L"Roaming";
    WideEnvironment environment{L"APPDATA", app_data.native()};
};

TEST_F(SettingsFolderTest, ComesFromTheWideEnvironment) {
    EXPECT_EQ(settings_folder(), app_data / L"agente-pki");
    // UTF-8 text of the same path: the narrow (ANSI) form would read "Szoke".
    EXPECT_EQ(settings_file_path(), (app_data / L"agente-pki" / L"agente-pki.conf").string());
    EXPECT_NE(settings_file_path().find("Jo\xC3\xA3o Sz\xC5\x91ke"), std::string::npos);
}

TEST_F(SettingsFolderTest, FileWrittenAndReadThereWhateverTheName) {
    const std::string text = "pkcs11_module = C:\\Jo\xC3\xA3o\\token.dll\r\n";
    ASSERT_TRUE(replace_settings_file(settings_file_path(), text));
    EXPECT_TRUE(fs::is_regular_file(app_data / L"agente-pki" / L"agente-pki.conf"));

    const FileRead read = read_settings_file(settings_file_path());
    EXPECT_EQ(read.state, FileState::read);
    EXPECT_EQ(read.text.view(), text);
    EXPECT_NE(settings_file_stamp(settings_file_path()), FileStamp{});
    const Settings settings = load_settings();
    ASSERT_EQ(settings.pkcs11_modules.size(), 1u);
    EXPECT_EQ(settings.pkcs11_modules[0], "C:\\Jo\xC3\xA3o\\token.dll");
}

// Without a usable %APPDATA% the profile's own roaming folder, as the shell names it.
TEST(SettingsFolderFallback, TheKnownFolderWhenTheEnvironmentHasNone) {
    const fs::path profile(_wgetenv(L"USERPROFILE"));
    const fs::path expected = profile / L"AppData" / L"Roaming" / L"agente-pki";
    for (const wchar_t* value : {static_cast<const wchar_t*>(nullptr), L"", L"relativo"}) {
        WideEnvironment environment(L"APPDATA",
                                    value ? std::optional<std::wstring>(value) : std::nullopt);
        EXPECT_EQ(settings_folder(), expected) << (value ? "empty or relative" : "unset");
    }
}

}  // namespace
