#pragma once

// Shared by the store tests: a temporary store, captured trace lines, handle bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assinatura/store/store.hpp"
#include "fixtures.hpp"
#include "platform/testing.hpp"
#include "platform/windows.hpp"

namespace agente::testing::store {

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        agente::platform::testing::clear_failures();
        agente::platform::testing::clear_window_calls();
        agente::platform::testing::set_foreground_window(nullptr);
    }
    void TearDown() override {
        agente::platform::testing::clear_failures();
        // Every path out of an operation releases what it acquired.
        EXPECT_EQ(agente::platform::testing::open_handles(),
                  agente::platform::testing::OpenHandles{});
    }
    // Runs `operation` and returns the trace lines it wrote to standard error.
    template <class F>
    std::vector<std::string> traced(F&& operation) {
        ::testing::internal::CaptureStderr();
        operation();
        return lines_of(::testing::internal::GetCapturedStderr());
    }

    agente::testing::store::TempStore store_;
};

}  // namespace agente::testing::store
