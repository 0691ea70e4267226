#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http/server.hpp"

namespace agente::testing {

// The in-process service on an ephemeral loopback port, run by a thread of its own.
class TestServer {
  public:
    explicit TestServer(http::Backend backend, http::ServerSettings settings = default_settings());
    ~TestServer();

    unsigned short port() const { return port_; }
    http::ServerControl control() const { return control_; }
    // Waits for run() to return after a stop.
    void join();

    static http::ServerSettings default_settings();

  private:
    http::Server server_;
    http::ServerControl control_;
    unsigned short port_ = 0;
    std::thread thread_;
};

// What the back-end doubles were asked.
struct Calls {
    std::atomic<int> jobs{0};
    std::mutex mutex;
    std::string serial;
    std::string frase;
    std::optional<std::string> format;
    std::optional<StampRequest> stamp;

    void record(const std::string& s, const std::string& f,
                const std::optional<std::string>& format_given = std::nullopt) {
        ++jobs;
        std::lock_guard lock(mutex);
        serial = s;
        frase = f;
        format = format_given;
    }
};

// Doubles that succeed and record their inputs: the signature echoes serial and frase.
http::Backend recording_backend(Calls& calls);

}  // namespace agente::testing
