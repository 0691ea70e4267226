#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace agente::http {

// A worker's pool of threads for blocking jobs: threads start on demand up to `max_threads` and
// retire after `idle` without work, so an idle agent holds none. Threads are detached and share
// the pool's state, so a job still blocked (a PIN dialog) cannot outlive what it uses.
class JobPool {
  public:
    // Called with true on a pool thread, or with false when the job cannot run (the pool is
    // shutting down, or no thread could be started).
    using Job = std::move_only_function<void(bool run)>;

    JobPool(std::size_t max_threads, std::chrono::milliseconds idle);
    ~JobPool();
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    void submit(Job job);
    // Refuses new jobs and fails the queued ones; running jobs finish on their own.
    void shut_down();
    std::size_t threads() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace agente::http
