#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>

#include "http/allowed_origins.hpp"
#include "http/backend.hpp"
#include "http/job_pool.hpp"
#include "http/settings.hpp"

namespace agente::http {

class Session;

// One single-threaded event loop with its connections and its blocking-job pool. Shared with the
// jobs in flight, so a job that ends after the server is gone still finds its loop.
class Worker : public std::enable_shared_from_this<Worker> {
  public:
    Worker(const ServerSettings& settings, std::shared_ptr<const Backend> backend);
    ~Worker();

    void start();
    void join();
    // Any thread: hands over an accepted socket (of this worker's loop).
    void adopt(boost::asio::ip::tcp::socket socket);
    // Any thread.
    void stop(bool graceful);

    boost::asio::io_context& context() { return context_; }
    std::size_t connections() const { return connections_.load(std::memory_order_relaxed); }
    void reserve_connection() { connections_.fetch_add(1, std::memory_order_relaxed); }

    // Loop thread only.
    const ServerSettings& settings() const { return settings_; }
    const std::shared_ptr<const Backend>& backend() const { return backend_; }
    JobPool& pool() { return pool_; }
    JobPool& quick_pool() { return quick_pool_; }
    bool allows_origin(const std::optional<std::string_view>& origin) {
        return origins_.allows(origin);
    }
    bool stopping() const { return stopping_; }
    void attach(Session* session);
    void detach(Session* session);

  private:
    void begin_stop(bool graceful);

    ServerSettings settings_;
    std::shared_ptr<const Backend> backend_;
    JobPool pool_;
    JobPool quick_pool_;
    AllowedOrigins origins_;
    std::atomic<std::size_t> connections_{0};
    std::unordered_set<Session*> sessions_;
    bool stopping_ = false;
    std::thread thread_;
    // Declared after what the sessions touch, so pending sessions are destroyed first.
    boost::asio::io_context context_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    boost::asio::steady_timer graceful_timer_{context_};
};

}  // namespace agente::http
