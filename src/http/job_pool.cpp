/*
 * Implements JobPool's shared state and its detached threads. submit queues a job under the mutex
 * and starts a thread only when queued jobs outnumber waiting threads and the cap allows. Each
 * thread pops jobs until it idles out or the pool shuts, and shut_down swaps the queue out and
 * fails it outside the lock. Threads hold State by shared_ptr, so it outlives the JobPool object
 * while any of them runs.
 */
#include "http/job_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace agente::http {

struct JobPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    std::size_t max_threads;
    std::chrono::milliseconds idle;
    std::size_t threads = 0;
    // The number of threads blocked in wait_for; submit compares the queue length with it to
    // decide whether another thread is needed.
    std::size_t waiting = 0;
    bool shut = false;
};

namespace {

void run_thread(std::shared_ptr<JobPool::State> state) {
    std::unique_lock lock(state->mutex);
    while (true) {
        ++state->waiting;
        bool got = state->wake.wait_for(lock, state->idle,
                                        [&] { return state->shut || !state->queue.empty(); });
        --state->waiting;
        if (!got || state->queue.empty()) break;  // idle too long, or shut down
        JobPool::Job job = std::move(state->queue.front());
        state->queue.pop_front();
        // The job runs unlocked, so submit and the other threads proceed while it blocks.
        lock.unlock();
        job(true);
        job = nullptr;  // release the job's captures before waiting again
        lock.lock();
    }
    --state->threads;
}

}  // namespace

JobPool::JobPool(std::size_t max_threads, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>()) {
    // Zero is raised to one so a submitted job has a thread to start.
    state_->max_threads = max_threads == 0 ? 1 : max_threads;
    state_->idle = idle;
}

JobPool::~JobPool() {
    shut_down();
}

void JobPool::submit(Job job) {
    std::unique_lock lock(state_->mutex);
    if (state_->shut) {
        lock.unlock();
        job(false);
        return;
    }
    state_->queue.push_back(std::move(job));
    if (state_->queue.size() > state_->waiting && state_->threads < state_->max_threads) {
        try {
            std::thread(run_thread, state_).detach();
            ++state_->threads;
        } catch (const std::system_error&) {
            // With no thread at all the job would wait forever: it fails instead.
            if (state_->threads == 0) {
                Job refused = std::move(state_->queue.back());
                state_->queue.pop_back();
                lock.unlock();
                refused(false);
                return;
            }
        }
    }
    state_->wake.notify_one();
}

void JobPool::shut_down() {
    std::deque<Job> refused;
    {
        std::lock_guard lock(state_->mutex);
        state_->shut = true;
        refused.swap(state_->queue);
    }
    state_->wake.notify_all();
    for (auto& job : refused) job(false);
}

std::size_t JobPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

}  // namespace agente::http
