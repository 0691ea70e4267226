/*
 * input_excerpt keeps values of up to 64 UTF-8 characters unchanged and cuts longer ones after the
 * 64th character, adding "…". For example, 63 "a" followed by "€x" is 65 characters, so "€" stays
 * whole and "x" becomes "…".
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/text.hpp"

namespace agente {
namespace {

TEST(InputExcerpt, KeepsShortValuesAndCutsLongOnesAtACharacter) {
    const std::string a64(64, 'a');
    const std::string accented64 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "é";
        return s;
    }();
    struct Case {
        std::string value;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"pades", "pades"},
        {a64, a64},
        {a64 + "b", a64 + "…"},
        {std::string(1'000'000, 'x'), std::string(64, 'x') + "…"},
        // Counted in characters, never cut inside one.
        {accented64, accented64},
        {accented64 + "é", accented64 + "…"},
        {std::string(63, 'a') + "€x", std::string(63, 'a') + "€…"},
    };
    for (const auto& c : cases) EXPECT_EQ(input_excerpt(c.value), c.expected) << c.value.size();
}

}  // namespace
}  // namespace agente
