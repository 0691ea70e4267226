/*
 * Runs the HTTP service. One acceptor coroutine on a single-threaded accept context hands each new
 * socket to the worker with the fewest connections. ServerState is shared by the Server and its
 * weak ServerControl handles, and its mutex guards the running and stop flags, so a stop asked for
 * before run() is applied once run() starts. Stopping closes the acceptor and tells every worker
 * to stop, and run() returns after all workers join.
 */
#include "http/server.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <thread>
#include <vector>

#include "http/worker.hpp"
#include "utils/trace.hpp"

namespace agente::http {

namespace asio = boost::asio;
using asio::ip::tcp;

// A hardware_concurrency of 0 means the count is unknown, and two workers are used then.
unsigned default_worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : n;
}

void raise_open_file_limit() {
#ifndef _WIN32
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
}

#ifdef _WIN32
// SO_EXCLUSIVEADDRUSE as an Asio socket option (Asio names only the portable ones).
struct ExclusiveAddressUse {
    int value = 1;
    template <class Protocol>
    int level(const Protocol&) const {
        return SOL_SOCKET;
    }
    template <class Protocol>
    int name(const Protocol&) const {
        return SO_EXCLUSIVEADDRUSE;
    }
    template <class Protocol>
    const void* data(const Protocol&) const {
        return &value;
    }
    template <class Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof value;
    }
};
#endif

struct ServerState {
    tcp::endpoint endpoint;
    ServerSettings settings;
    asio::io_context accept_context{1};
    tcp::acceptor acceptor{accept_context};
    std::vector<std::shared_ptr<Worker>> workers;

    std::mutex mutex;
    bool running = false;
    bool stop_requested = false;
    bool graceful = true;

    // graceful stays true only while every stop asked for was graceful, so a graceful stop after a
    // forceful one stays forceful. Before run() sets running, the request is only recorded.
    void stop(bool graceful_stop) {
        std::lock_guard lock(mutex);
        stop_requested = true;
        graceful = graceful && graceful_stop;
        if (running) apply_stop(graceful_stop);
    }

    void apply_stop(bool graceful_stop) {
        // The close is posted so it runs on the accept context's thread beside the pending accept,
        // which then fails and ends the loop.
        asio::post(accept_context, [this] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
        });
        for (auto& worker : workers) worker->stop(graceful_stop);
    }

    // Starting at a rotating index makes ties go round-robin: with three idle workers and next =
    // 4, worker 1 is chosen and next becomes 5.
    Worker& least_loaded(std::size_t& next) {
        Worker* best = workers[next % workers.size()].get();
        for (std::size_t i = 1; i < workers.size(); ++i) {
            Worker* w = workers[(next + i) % workers.size()].get();
            if (w->connections() < best->connections()) best = w;
        }
        ++next;
        return *best;
    }

    asio::awaitable<void> accept_loop() {
        constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
        std::size_t next = 0;
        while (acceptor.is_open()) {
            Worker& worker = least_loaded(next);
            // The socket is opened on the chosen worker's own context, so its later I/O runs on
            // that worker.
            auto [ec, socket] = co_await acceptor.async_accept(worker.context(), use_tuple);
            if (ec) {
                // A closed acceptor or cancelled accept means a stop and ends the loop.
                if (!acceptor.is_open() || ec == asio::error::operation_aborted) break;
                // Out of descriptors or memory: pause rather than spin on the pending connection.
                asio::steady_timer pause(accept_context, std::chrono::milliseconds(50));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            // The accepted socket is destroyed at continue, so the connection closes unanswered.
            if (worker.connections() >= settings.max_connections_per_worker) continue;  // closes
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            // The count rises before adopt, so the next least_loaded call already sees this
            // connection.
            worker.reserve_connection();
            worker.adopt(std::move(socket));
        }
    }
};

void ServerControl::stop(bool graceful) const {
    if (auto state = state_.lock()) state->stop(graceful);
}

std::size_t ServerControl::connections() const {
    std::size_t total = 0;
    // The workers are made with the server and never change: safe to walk from any thread.
    if (auto state = state_.lock())
        for (const auto& worker : state->workers) total += worker->connections();
    return total;
}

Server::Server(tcp::endpoint endpoint, ServerSettings settings, Backend backend)
    : state_(std::make_shared<ServerState>()) {
    state_->endpoint = endpoint;
    state_->settings = settings;
    auto shared_backend = std::make_shared<const Backend>(std::move(backend));
    // A configured count of 0 means one worker per hardware thread. The resolved count is written
    // back before any Worker receives the settings.
    unsigned workers = settings.workers == 0 ? default_worker_count() : settings.workers;
    state_->settings.workers = workers;
    for (unsigned i = 0; i < workers; ++i)
        state_->workers.push_back(std::make_shared<Worker>(state_->settings, shared_backend));
}

Server::~Server() {
    // Stops forcefully, then waits on every worker before the state can be released.
    state_->stop(false);
    for (auto& worker : state_->workers) worker->join();
}

Result<void> Server::bind() {
    boost::system::error_code ec;
    auto& acceptor = state_->acceptor;
    // Each step runs only if the one before succeeded. On the first error the acceptor is closed
    // and that error's message is returned.
    acceptor.open(state_->endpoint.protocol(), ec);
#ifdef _WIN32
    // No other socket may bind the port beside ours, not even one asking SO_REUSEADDR.
    if (!ec) acceptor.set_option(ExclusiveAddressUse{}, ec);
#else
    // On Windows this option would let another process take the port; elsewhere it only allows
    // a restart while old connections linger.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(state_->endpoint, ec);
    if (!ec) acceptor.listen(state_->settings.backlog, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return fail(ec.message());
    }
    return {};
}

tcp::endpoint Server::local_endpoint() const {
    boost::system::error_code ec;
    return state_->acceptor.local_endpoint(ec);
}

ServerControl Server::control() const {
    return ServerControl(state_);
}

void Server::run() {
    // Workers start first. Then, under the mutex, a stop that arrived before run() is applied with
    // the combined graceful flag.
    for (auto& worker : state_->workers) worker->start();
    {
        std::lock_guard lock(state_->mutex);
        state_->running = true;
        if (state_->stop_requested) state_->apply_stop(state_->graceful);
    }
    asio::co_spawn(state_->accept_context, state_->accept_loop(), asio::detached);
    while (true) {
        try {
            // run() returns once no work is left, after the accept loop has ended. An exception
            // thrown by a handler lands here and the context runs again.
            state_->accept_context.run();
            break;
        } catch (...) {
            // The acceptor goes on: one failed accept must not stop the service.
            trace_caught_exception("laço de aceitação");
        }
    }
    // Returns only after every worker has finished.
    for (auto& worker : state_->workers) worker->join();
}

}  // namespace agente::http
