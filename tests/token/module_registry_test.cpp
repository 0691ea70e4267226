// The module registry: each module loaded and initialised once, failures tried again, one library
// behind two paths initialised once, and the release at close left to the last holder.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "assinatura/token/module_registry.hpp"
#include "assinatura/token/token_operations.hpp"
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

class ModuleRegistryTest : public ::testing::Test {
  protected:
    TempDir dir;
};

TEST_F(ModuleRegistryTest, LoadsAndInitialisesOnceAndFinalisesAtClose) {
    FakeModule fake(dir / "fake.so", "");
    ModuleRegistry modules;
    auto first = modules.module(fake.path);
    auto second = modules.module(fake.path);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    first->reset();
    second->reset();
    EXPECT_EQ(fake.calls(), "GetFunctionList\nInitialize\n");
    EXPECT_TRUE(is_loaded(fake.path));

    modules.close();
    EXPECT_EQ(fake.calls(), "GetFunctionList\nInitialize\nFinalize\n");
    EXPECT_FALSE(is_loaded(fake.path));
    auto after = modules.module(fake.path);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), MODULE_NOT_FOUND_TEXT);
}

// A run still in flight at stop keeps its module usable: the last holder finalises.
TEST_F(ModuleRegistryTest, CloseLeavesTheModuleToARunStillHoldingIt) {
    FakeModule fake(dir / "fake.so", "slots 2");
    ModuleRegistry modules;
    auto held = modules.module(fake.path);
    ASSERT_TRUE(held);
    modules.close();
    EXPECT_EQ(count_calls(fake, "Finalize"), 0u);
    auto slots = list_token_slots(**held);
    ASSERT_TRUE(slots) << slots.error();
    EXPECT_EQ(slots->size(), 2u);
    held->reset();
    EXPECT_EQ(count_calls(fake, "Finalize"), 1u);
    EXPECT_FALSE(is_loaded(fake.path));
}

TEST_F(ModuleRegistryTest, FailuresAreNotKeptAndTriedAgain) {
    const std::string later = (dir / "later.so").string();
    ModuleRegistry modules;
    auto missing = modules.module(later);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), MODULE_NOT_FOUND_TEXT);

    FakeModule fake(dir / "later.so", "fail Initialize 0x30");
    auto refused = modules.module(later);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Function::Initialize: PKCS11 error: "))
        << refused.error();
    EXPECT_FALSE(is_loaded(later));

    fake.behave("");
    auto usable = modules.module(later);
    ASSERT_TRUE(usable) << usable.error();
    EXPECT_EQ(count_calls(fake, "Initialize"), 2u);
}

// A link to a kept module is the same library: a second C_Initialize would be refused.
TEST_F(ModuleRegistryTest, TwoPathsOfOneLibraryShareOneModule) {
    FakeModule fake(dir / "fake.so", "");
    fs::create_symlink(dir / "fake.so", dir / "link.so");
    ModuleRegistry modules;
    auto by_file = modules.module(fake.path);
    auto by_link = modules.module((dir / "link.so").string());
    ASSERT_TRUE(by_file && by_link) << (by_link ? "" : by_link.error());
    EXPECT_EQ(*by_file, *by_link);
    EXPECT_EQ(count_calls(fake, "Initialize"), 1u);
    by_file->reset();
    by_link->reset();
    modules.close();
    EXPECT_EQ(count_calls(fake, "Finalize"), 1u);
    EXPECT_FALSE(is_loaded(fake.path));
}

// Other code of the process initialised the module first: the registry uses it and leaves its
// finalisation to that code.
TEST_F(ModuleRegistryTest, ModuleInitialisedElsewhereIsUsedAndNotFinalised) {
    FakeModule fake(dir / "fake.so", "");
    auto elsewhere = load_token_module(fake.path);
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    {
        ModuleRegistry modules;
        auto kept = modules.module(fake.path);
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_TRUE(list_token_slots(**kept));
    }
    EXPECT_EQ(count_calls(fake, "Finalize"), 0u);
    elsewhere->reset();
    EXPECT_EQ(count_calls(fake, "Finalize"), 1u);
}

}  // namespace
}  // namespace agente
