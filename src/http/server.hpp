#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "http/backend.hpp"
#include "http/settings.hpp"
#include "utils/result.hpp"

namespace agente::http {

struct ServerState;

// The server's control handle: safe to copy to other threads and to keep past the server.
class ServerControl {
  public:
    ServerControl() = default;
    explicit ServerControl(std::weak_ptr<ServerState> state) : state_(std::move(state)) {}
    // Takes effect when made; does not wait. Graceful: stop accepting, let requests in progress
    // finish within the graceful-stop time, then close the rest. Otherwise close everything now.
    void stop(bool graceful) const;
    // The connections the workers hold now (reserved or served); 0 once the server is gone.
    std::size_t connections() const;

  private:
    std::weak_ptr<ServerState> state_;
};

// The HTTP service: an acceptor run by the thread that calls run(), and one single-threaded
// worker loop per configured worker, each with its own blocking-job pool.
class Server {
  public:
    Server(boost::asio::ip::tcp::endpoint endpoint, ServerSettings settings, Backend backend);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens and binds the listener; the error describes the cause (port in use, ...).
    Result<void> bind();
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    ServerControl control() const;
    // Starts the workers and accepts on the calling thread until a stop has completed.
    void run();

  private:
    std::shared_ptr<ServerState> state_;
};

// Lifts the soft limit of open files to the hard one, so thousands of connections fit.
void raise_open_file_limit();

}  // namespace agente::http
