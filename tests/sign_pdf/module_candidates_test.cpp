// The modules a run probes: the settings file's list replaces the vendors' paths, unless others
// can change the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "assinatura/sign_pdf/module_candidates.hpp"
#include "assinatura/token/module_discovery.hpp"
#include "settings/settings.hpp"
#include "test_support.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;

class ModuleCandidates : public ::testing::Test {
  protected:
    TempDir dir;
    // Declared after dir, so the folder exists before XDG_CONFIG_HOME points at it and the
    // settings path resolves inside it.
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
};

TEST_F(ModuleCandidates, SettingsFileModulesReplaceTheBuiltInList) {
    // With no settings file yet, the candidates are exactly the built-in PKCS11_MODULE_PATHS, in
    // their order.
    EXPECT_EQ(pkcs11_module_candidates(settings::load_settings()),
              std::vector<std::string>(PKCS11_MODULE_PATHS.begin(), PKCS11_MODULE_PATHS.end()));

    SoftHsm hsm(dir / "hsm");
    hsm.init_token("Primeiro");
    fs::create_directories(dir / "agente-pki");
    // A FIFO is passed over at once, never waited on.
    ASSERT_EQ(::mkfifo((dir / "fifo.so").c_str(), 0600), 0);
    // Three entries follow a comment line: a path that does not exist, the FIFO, and SoftHSM2's
    // module written with leading spaces, no spaces around '=', trailing spaces and CRLF.
    write_text(dir / "agente-pki/agente-pki.conf",
               "# módulos do token\n"
               "pkcs11_module = " +
                   (dir / "missing.so").string() +
                   "\npkcs11_module = " + (dir / "fifo.so").string() +
                   "\n"
                   "  pkcs11_module=" +
                   SOFTHSM_MODULE + "  \r\n");
    // The file's list keeps its order and is trimmed, and unusable paths are still listed.
    EXPECT_EQ(pkcs11_module_candidates(settings::load_settings()),
              (std::vector<std::string>{(dir / "missing.so").string(), (dir / "fifo.so").string(),
                                        SOFTHSM_MODULE}));
    ModuleRegistry modules;
    // The search passes over the missing file and the FIFO and ends on the third candidate,
    // SoftHSM2's module.
    auto found = find_configured_pkcs11_module(modules, settings::load_settings());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->path, SOFTHSM_MODULE);
}

TEST_F(ModuleCandidates, ModulesFromAFileOthersCanChangeAreIgnored) {
    const auto conf = dir / "agente-pki/agente-pki.conf";
    fs::create_directories(conf.parent_path());
    write_text(conf, "pkcs11_module = " + (dir / "other-user.so").string() + "\n");
    // Group write or others write, each alone beside owner read and write, makes the file's
    // modules ignored, so the built-in list comes back.
    for (auto mode : {fs::perms::group_write, fs::perms::others_write}) {
        fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write | mode);
        EXPECT_EQ(pkcs11_module_candidates(settings::load_settings()),
                  std::vector<std::string>(PKCS11_MODULE_PATHS.begin(), PKCS11_MODULE_PATHS.end()));
    }
}

}  // namespace
}  // namespace agente
