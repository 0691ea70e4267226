/*
 * Implements a small blocking HTTP/1.1 client over loopback TCP for the tests. RawClient connects
 * in its constructor, sends raw bytes, and collects what it receives in pending_. read_response
 * takes one response at a time from that buffer, using the blank line after the head and
 * content-length, and leaves any extra bytes for the next call. make_request builds request text,
 * and exchange does one whole round trip on a new connection, throwing when it cannot.
 */
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace agente::testing {

// Returns the first header whose name matches exactly; the comparison is case-sensitive.
std::optional<std::string> RawResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

// Header names in the order they arrived, duplicates included.
std::vector<std::string> RawResponse::names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
}

RawClient::RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The agent's fixed port lies in the ephemeral range: a client socket left on it must not
    // keep the agent from binding it.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected) {
        // With nothing listening, a loopback connect can pick the target port as its own and
        // connect to itself: that is no server.
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        // Only a connection to another port counts as a server.
        connected = local.sin_port != address.sin_port;
    }
    if (!connected) {
        // With linger on and a zero timeout, close() resets the connection instead of leaving it
        // in TIME_WAIT.
        linger reset{1, 0};  // no TIME_WAIT left behind on the port
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE;
        // partial writes are resumed by the loop.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawClient::shutdown_write() {
    ::shutdown(fd_, SHUT_WR);
}

// One poll and one recv, bounded by the time left to `deadline`. It returns false on timeout, on
// error, or when the peer closes.
bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<RawResponse> RawClient::read_response(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
    RawResponse response;
    std::string head = pending_.substr(0, end);
    // Drops the head and its four-byte "\r\n\r\n" terminator from the buffer.
    pending_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    response.status_line = head.substr(0, line_end);
    // The status code is characters 9 to 11 of the status line: "HTTP/1.1 200 OK" gives 200.
    response.status = std::stoi(response.status_line.substr(9, 3));
    while (line_end != std::string::npos) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string line = head.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        auto colon = line.find(": ");
        response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    // Without content-length the body is empty; a chunked response body is not decoded.
    std::size_t length = std::stoul(response.header("content-length").value_or("0"));
    while (pending_.size() < length)
        if (!fill(deadline)) return std::nullopt;
    response.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return response;
}

// Collects everything until the peer closes or the time runs out, and empties the buffer.
std::string RawClient::read_until_close(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return std::exchange(pending_, {});
}

// True only when the socket is readable and recv reports end or error; a byte of data means the
// peer is still open, and that byte is consumed.
bool RawClient::closed_by_peer(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
}

std::string make_request(std::string_view method, std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers,
                         std::optional<std::string_view> body, std::string_view version) {
    // Always adds a host header; the caller supplies every other header.
    std::string out = std::string(method) + " " + std::string(target) + " " + std::string(version) +
                      "\r\nhost: 127.0.0.1\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    // content-length is added only with a body, so callers must not pass it among `headers`.
    if (body) out += "content-length: " + std::to_string(body->size()) + "\r\n";
    out += "\r\n";
    if (body) out += *body;
    return out;
}

RawResponse exchange(unsigned short port, std::string_view request) {
    RawClient client(port);
    if (!client.connected() || !client.send(request)) throw std::runtime_error("connection failed");
    auto response = client.read_response();
    if (!response) throw std::runtime_error("no answer");
    return *response;
}

}  // namespace agente::testing
