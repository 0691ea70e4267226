// Module discovery: the probe passes over every unusable candidate, picks the first usable one,
// and leaves no module loaded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "assinatura/token/module_discovery.hpp"
#include "platform/windows.hpp"
#include "test_support.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;

// Members are built in declaration order, so dir exists before config takes its path, and config
// is destroyed before dir.
class DiscoveryTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
};

// A copy of the fake module whose ELF header names another machine (AArch64).
std::string other_architecture(const fs::path& file) {
    fs::copy_file(FAKE_MODULE_PATH, file);
    auto bytes = read_text(file);
    // Bytes 18 and 19 are the ELF e_machine field, stored little-endian, so this copy differs from
    // the working module only in the machine it names.
    bytes[18] = static_cast<char>(0xB7);
    bytes[19] = 0;
    write_text(file, bytes);
    return file.string();
}

TEST_F(DiscoveryTest, ProbePassesOverUnusableCandidatesAndTakesTheFirstUsable) {
    fs::create_directory(dir / "folder.so");
    write_text(dir / "empty.so", "");
    write_text(dir / "text.so",
               "\x7f"
               "ELF but not really");
    fs::copy_file(NO_FUNCTION_LIST_PATH, dir / "no-list.so");
    FakeModule list_fails(dir / "list-fails.so", "fail GetFunctionList 0x5");
    FakeModule init_fails(dir / "init-fails.so", "fail Initialize 0x5");
    FakeModule no_token(dir / "no-token.so", "slots 0");
    FakeModule slots_fail(dir / "slots-fail.so", "fail GetSlotList 0x30");
    FakeModule usable(dir / "usável.so", "slots 2");
    FakeModule also_usable(dir / "also-usable.so", "");
    // Each candidate before usable fails in a different way: absent, a directory, empty, not ELF,
    // another machine, no C_GetFunctionList, then a failure at each PKCS#11 step. The non-ASCII
    // name of usable shows that such a path is loaded.
    std::vector<std::string> candidates = {
        (dir / "missing.so").string(),
        (dir / "folder.so").string(),
        (dir / "empty.so").string(),
        (dir / "text.so").string(),
        other_architecture(dir / "aarch64.so"),
        (dir / "no-list.so").string(),
        list_fails.path,
        init_fails.path,
        no_token.path,
        slots_fail.path,
        usable.path,
        also_usable.path,
    };
    // The probe must hand the thread back in the error mode it had, so a distinctive nonzero mode
    // is set here and read back afterwards.
    DWORD caller_mode = 0x8000;
    SetThreadErrorMode(caller_mode, nullptr);

    auto found = find_pkcs11_module(candidates);

    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, usable.path);
    DWORD mode_after = 0;
    // Passing 0 also overwrites the mode, and mode_after receives the mode the probe left.
    SetThreadErrorMode(0, &mode_after);
    EXPECT_EQ(mode_after, caller_mode);
    for (const auto& path : candidates) EXPECT_FALSE(is_loaded(path)) << path;
    // A module is not called after the step that fails, and Finalize follows only a successful
    // Initialize. usable shows both the count and the fill call of GetSlotList. also_usable is
    // never called because the probe stops at the first usable module.
    EXPECT_EQ(list_fails.calls(), "GetFunctionList\n");
    EXPECT_EQ(init_fails.calls(), "GetFunctionList\nInitialize\n");
    EXPECT_EQ(no_token.calls(), "GetFunctionList\nInitialize\nGetSlotList\nFinalize\n");
    EXPECT_EQ(slots_fail.calls(), "GetFunctionList\nInitialize\nGetSlotList\nFinalize\n");
    EXPECT_EQ(usable.calls(), "GetFunctionList\nInitialize\nGetSlotList\nGetSlotList\nFinalize\n");
    EXPECT_EQ(also_usable.calls(), "");
}

TEST_F(DiscoveryTest, NoUsableCandidate) {
    // Both a missing file and an empty path fail, so the probe ends with its fixed error text.
    std::vector<std::string> candidates = {(dir / "missing.so").string(), ""};
    auto found = find_pkcs11_module(candidates);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "Nenhuma biblioteca PKCS#11 válida encontrada.");
}

}  // namespace
}  // namespace agente
