/*
 * Checks console control handlers on a POSIX system: a signal sent to the process reaches the
 * handlers registered with SetConsoleCtrlHandler as the matching console event. The handlers are
 * called newest first, on a thread other than the test's, and the first to return TRUE ends the
 * round. If none returns TRUE, the process exits with 128 plus the signal number; if one does, it
 * carries on. The tests also cover removing a handler and an injected registration failure,
 * reported through GetLastError. handled_event is written by that handler thread and polled by the
 * test thread.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>

#include "platform/testing.hpp"
#include "platform/windows.hpp"
#include "wait.hpp"

namespace {

// Atomic because the handler thread writes it while the test thread polls it.
std::atomic<DWORD> handled_event{0xffff};

BOOL WINAPI newest(DWORD event) {
    std::fprintf(stderr, "newest:%u\n", event);
    // FALSE passes the event on to the next, older handler.
    return FALSE;
}
BOOL WINAPI oldest(DWORD event) {
    std::fprintf(stderr, "oldest:%u\n", event);
    return FALSE;
}
BOOL WINAPI handles_logoff(DWORD event) {
    if (event != CTRL_LOGOFF_EVENT) return FALSE;
    handled_event = event;
    return TRUE;
}

// Each signal reaches the handlers as its console event, newest handler first; when none
// handles it, the process ends at once.
TEST(ConsoleEventsDeathTest, UnhandledEventEndsTheProcessAfterAskingEveryHandler) {
    // The threadsafe style re-runs the test binary for the child instead of forking a process that
    // may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int signo;
        const char* lines;
    };
    const Case cases[] = {
        {SIGTERM, "newest:6\noldest:6\n"},
        {SIGHUP, "newest:5\noldest:5\n"},
        {SIGINT, "newest:0\noldest:0\n"},
    };
    for (const auto& c : cases) {
        // The child's stderr must match the expected lines, showing that both handlers were asked,
        // newest first, before it exited.
        EXPECT_EXIT(
            {
                SetConsoleCtrlHandler(oldest, TRUE);
                SetConsoleCtrlHandler(newest, TRUE);
                ::kill(::getpid(), c.signo);
                // Blocks until the handlers' thread ends the process.
                std::promise<void>().get_future().wait();
            },
            ::testing::ExitedWithCode(128 + c.signo), c.lines);
    }
}

TEST(ConsoleEvents, HandledEventLetsTheProcessGoOnAndRegistrationCanFail) {
    ASSERT_TRUE(SetConsoleCtrlHandler(handles_logoff, TRUE));
    ::kill(::getpid(), SIGHUP);
    // The handler runs on the thread that receives the signal.
    EXPECT_TRUE(agente::testing::wait_until([] { return handled_event == CTRL_LOGOFF_EVENT; }));
    EXPECT_TRUE(SetConsoleCtrlHandler(handles_logoff, FALSE));
    // A second removal finds nothing registered and fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(SetConsoleCtrlHandler(handles_logoff, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Injects a failure of SetConsoleCtrlHandler with ERROR_NOT_ENOUGH_MEMORY. clear_failures
    // removes it afterwards so later tests see the call's real behaviour.
    agente::platform::testing::fail_call("SetConsoleCtrlHandler", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(SetConsoleCtrlHandler(handles_logoff, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    agente::platform::testing::clear_failures();
}

}  // namespace
