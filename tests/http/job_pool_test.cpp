/*
 * Tests JobPool, which runs submitted jobs on threads it starts only when needed, up to a bound.
 * Each job is called with a flag: true means it runs, false means the pool refused it. The first
 * test fills the bound, queues the extra jobs and expects the thread count to fall back to zero
 * once all jobs are done. The second shows that shut_down refuses queued and later jobs at once
 * while a running job finishes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/job_pool.hpp"
#include "wait.hpp"

namespace agente::http {
namespace {

using namespace std::chrono_literals;
using agente::testing::wait_until;

// One-shot latch: every wait() blocks until release() opens it, and it stays open from then on.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

TEST(JobPool, StartsThreadsOnDemandUpToTheBoundAndRetiresThem) {
    // At most three threads; five jobs are submitted, so two must wait for a free thread.
    JobPool pool(3, 100ms);
    EXPECT_EQ(pool.threads(), 0u);
    Gate gate;
    std::atomic<int> running{0}, finished{0};
    for (int i = 0; i < 5; ++i)
        pool.submit([&](bool run) {
            // No shut_down is called in this test, so every job must be told to run.
            ASSERT_TRUE(run);
            ++running;
            gate.wait();
            ++finished;
        });
    ASSERT_TRUE(wait_until([&] { return running == 3; }));
    EXPECT_EQ(pool.threads(), 3u);  // two jobs wait in the queue
    gate.release();
    ASSERT_TRUE(wait_until([&] { return finished == 5; }));
    EXPECT_TRUE(wait_until([&] { return pool.threads() == 0; }));
}

TEST(JobPool, ShutDownFailsQueuedAndLaterJobs) {
    JobPool pool(1, 1s);
    Gate gate;
    std::atomic<int> started{0}, ran{0}, refused{0};
    auto job = [&](bool run) {
        // A refused job is still called, with run false, so it can report the refusal.
        if (!run) return void(++refused);
        ++started;
        gate.wait();
        ++ran;
    };
    pool.submit(job);
    ASSERT_TRUE(wait_until([&] { return started == 1; }));
    pool.submit(job);  // queued behind the blocked one
    pool.shut_down();
    // The queued job is refused while shut_down is still running, before the blocked job has even
    // finished.
    EXPECT_EQ(refused, 1);
    pool.submit(job);
    EXPECT_EQ(refused, 2);
    gate.release();
    // The job already running when shut_down was called still finishes normally, and its thread
    // then exits.
    EXPECT_TRUE(wait_until([&] { return ran == 1 && pool.threads() == 0; }));
}

}  // namespace
}  // namespace agente::http
