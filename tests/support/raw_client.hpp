#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agente::testing {

// One answer as it came over the wire, header names as written.
struct RawResponse {
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Exact (case-sensitive) name lookup: the service writes lower-case names.
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> names() const;
};

// A TCP client on 127.0.0.1 for byte-exact requests and answers, each read bounded by a
// timeout. A client is used on the thread that made it (each thread runs its own I/O loop).
class RawClient {
  public:
    explicit RawClient(unsigned short port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const;
    bool send(std::string_view bytes);
    // Starts writing `bytes` and returns: the write goes on during the reads that follow, for a
    // peer that answers (and may close) before it has read them all.
    void send_while_reading(std::string bytes);
    void shutdown_write();
    // Reads one answer with a content-length; nothing if the connection closed first.
    std::optional<RawResponse> read_response(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads everything until the peer closes (or the timeout passes): what was received.
    std::string read_until_close(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the peer closes within the timeout without sending anything more.
    bool closed_by_peer(std::chrono::milliseconds timeout);

  private:
    struct Connection;
    enum class Read { data, closed, timed_out };
    // Appends what one read brings before the deadline.
    Read fill(std::chrono::steady_clock::time_point deadline);
    std::unique_ptr<Connection> connection_;
    std::string pending_;
};

// A request with the given method, target, headers and body, content-length included when a
// body is given.
std::string make_request(std::string_view method, std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers = {},
                         std::optional<std::string_view> body = std::nullopt,
                         std::string_view version = "HTTP/1.1");

// Sends one request on a new connection and reads the answer.
RawResponse exchange(unsigned short port, std::string_view request);

}  // namespace agente::testing
