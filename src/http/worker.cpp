/*
 * Runs one single-threaded Asio loop on its own thread, with a blocking-job pool and a quick-job
 * pool sized from the settings. Sockets accepted elsewhere reach the loop through adopt, and stop
 * requests through stop; both are posted, so stopping_, sessions_ and the timer are only touched
 * on the loop thread. Sessions register through attach and detach, which keep both the set that a
 * stop walks and the atomic connection count that other threads read.
 */
#include "http/worker.hpp"

#include <boost/asio/post.hpp>

#include <vector>

#include "http/session.hpp"
#include "utils/trace.hpp"

namespace agente::http {

namespace asio = boost::asio;

namespace {

// An explicit per-worker setting wins; otherwise 512 threads are shared among the workers, at
// least one each. For example, 4 workers get 128 each, 0 workers count as 1 and get 512, and 1000
// workers get 0, which is raised to 1.
std::size_t job_threads(const ServerSettings& settings) {
    if (settings.job_threads_per_worker != 0) return settings.job_threads_per_worker;
    unsigned workers = settings.workers == 0 ? 1 : settings.workers;
    return std::max<std::size_t>(1, 512 / workers);
}

// The processor count is split among the workers, and an unknown count (0) is taken as 2. For
// example, 8 processors and 3 workers give 2 threads; 16 workers give 0, which is raised to 1.
std::size_t quick_job_threads(const ServerSettings& settings) {
    if (settings.quick_job_threads_per_worker != 0) return settings.quick_job_threads_per_worker;
    unsigned workers = settings.workers == 0 ? 1 : settings.workers;
    unsigned processors = std::thread::hardware_concurrency();
    return std::max<std::size_t>(1, (processors == 0 ? 2 : processors) / workers);
}

}  // namespace

Worker::Worker(const ServerSettings& settings, std::shared_ptr<const Backend> backend)
    : settings_(settings),
      backend_(std::move(backend)),
      pool_(job_threads(settings), settings.job_thread_idle),
      quick_pool_(quick_job_threads(settings), settings.job_thread_idle),
      origins_(settings.allowed_origins) {}

Worker::~Worker() {
    // Refused jobs post their failure to the loop, which must still exist.
    pool_.shut_down();
    quick_pool_.shut_down();
}

void Worker::start() {
    // The guard keeps run() from returning while the loop has no handlers, as before the first
    // socket arrives; begin_stop resets it so run() can return once the remaining work is done.
    guard_.emplace(context_.get_executor());
    thread_ = std::thread([this] {
        while (true) {
            try {
                context_.run();
                break;
            } catch (...) {
                // A handler that threw must not end the loop for every other connection.
                trace_caught_exception("laço de trabalho");
            }
        }
        // These run on the loop thread once run() has returned for good, whether by running out of
        // work or by context_.stop().
        pool_.shut_down();
        quick_pool_.shut_down();
    });
}

void Worker::join() {
    // The joinable check makes a join before start, or a second join, do nothing.
    if (thread_.joinable()) thread_.join();
}

void Worker::adopt(asio::ip::tcp::socket socket) {
    // The socket moves into the handler, which runs on the loop thread, so reading stopping_ there
    // needs no lock.
    asio::post(context_, [this, socket = std::move(socket)]() mutable {
        if (stopping_) {
            // Gives back the count reserved before adopt, as no session will take it over.
            connections_.fetch_sub(1, std::memory_order_relaxed);
            return;  // the socket closes as it goes
        }
        // The session attaches itself, which takes over the reserved connection.
        connections_.fetch_sub(1, std::memory_order_relaxed);
        std::make_shared<Session>(*this, std::move(socket))->start();
    });
}

void Worker::stop(bool graceful) {
    // Posted so that begin_stop runs on the loop thread whichever thread asks.
    asio::post(context_, [this, graceful] { begin_stop(graceful); });
}

void Worker::begin_stop(bool graceful) {
    // A repeated graceful stop is ignored, but a forced stop after a graceful one still goes on
    // and closes everything at once.
    if (stopping_ && graceful) return;
    stopping_ = true;
    guard_.reset();
    // Copied so that sessions detaching during the calls below cannot invalidate the iteration
    // over sessions_.
    std::vector<Session*> current(sessions_.begin(), sessions_.end());
    if (!graceful) {
        for (Session* s : current) s->close_now();
        // Ends run() at once, even with handlers still pending.
        context_.stop();
        return;
    }
    for (Session* s : current) s->close_if_idle();
    // With no sessions left, no timer is armed; the reset guard alone lets run() return when the
    // pending work drains.
    if (!sessions_.empty()) {
        graceful_timer_.expires_after(settings_.graceful_stop);
        graceful_timer_.async_wait([this](boost::system::error_code ec) {
            // An error here is the cancel from detach after the last session left, so there is
            // nothing left to close.
            if (ec) return;
            std::vector<Session*> rest(sessions_.begin(), sessions_.end());
            for (Session* s : rest) s->close_now();
            context_.stop();
        });
    }
}

void Worker::attach(Session* session) {
    sessions_.insert(session);
    connections_.fetch_add(1, std::memory_order_relaxed);
}

void Worker::detach(Session* session) {
    sessions_.erase(session);
    connections_.fetch_sub(1, std::memory_order_relaxed);
    // Cancelling lets the loop end as soon as its work drains, instead of waiting out
    // graceful_stop.
    if (stopping_ && sessions_.empty()) graceful_timer_.cancel();
}

}  // namespace agente::http
