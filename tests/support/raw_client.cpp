#include "raw_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <list>
#include <mutex>
#include <stdexcept>

namespace agente::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One loop per thread: thousands of clients share it, and each waits on it for its own read.
// The loops belong to the process and last until it exits: a thread_local object with a
// destructor crashes mingw-w64 programs as their threads end.
asio::io_context& thread_loop() {
    static std::mutex mutex;
    static std::list<asio::io_context> loops;
    thread_local asio::io_context* loop = nullptr;
    if (!loop) {
        std::lock_guard lock(mutex);
        loop = &loops.emplace_back();
    }
    return *loop;
}

}  // namespace

struct RawClient::Connection {
    tcp::socket socket{thread_loop()};
    std::array<char, 65536> buffer;
    std::string outgoing;  // what send_while_reading is writing
};

std::optional<std::string> RawResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

std::vector<std::string> RawResponse::names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
}

RawClient::RawClient(unsigned short port) : connection_(std::make_unique<Connection>()) {
    auto& socket = connection_->socket;
    const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
    boost::system::error_code error;
    socket.open(tcp::v4(), error);
    // The agent's fixed port lies in the ephemeral range: a client socket left on it must not
    // keep the agent from binding it.
    if (!error) socket.set_option(tcp::socket::reuse_address(true), error);
    if (!error) socket.connect(server, error);
    // With nothing listening, a loopback connect can pick the target port as its own and
    // connect to itself: that is no server.
    if (!error && socket.local_endpoint(error).port() == port) error = asio::error::not_connected;
    if (error) {
        boost::system::error_code ignored;
        socket.set_option(tcp::socket::linger(true, 0), ignored);  // no TIME_WAIT on the port
        socket.close(ignored);
        connection_.reset();
    }
}

RawClient::~RawClient() {
    if (!connection_) return;
    // A write of send_while_reading may still be queued on the thread's loop, to go on with this
    // socket: closed, it ends at once, and is run to its end before the socket goes.
    boost::system::error_code ignored;
    connection_->socket.close(ignored);
    auto& loop = thread_loop();
    loop.restart();
    loop.poll();
}

bool RawClient::connected() const {
    return connection_ != nullptr;
}

bool RawClient::send(std::string_view bytes) {
    if (!connection_) return false;
    boost::system::error_code error;
    asio::write(connection_->socket, asio::buffer(bytes.data(), bytes.size()), error);
    return !error;
}

void RawClient::send_while_reading(std::string bytes) {
    if (!connection_) return;
    connection_->outgoing = std::move(bytes);
    // The outcome shows in the answer read; a write cut short by the peer's close is expected.
    asio::async_write(connection_->socket, asio::buffer(connection_->outgoing),
                      [](boost::system::error_code, std::size_t) {});
}

void RawClient::shutdown_write() {
    if (!connection_) return;
    boost::system::error_code ignored;
    connection_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

RawClient::Read RawClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (!connection_) return Read::closed;
    if (std::chrono::steady_clock::now() >= deadline) return Read::timed_out;
    auto& loop = thread_loop();
    bool done = false;
    boost::system::error_code error;
    std::size_t received = 0;
    connection_->socket.async_read_some(asio::buffer(connection_->buffer),
                                        [&](boost::system::error_code e, std::size_t n) {
                                            done = true;
                                            error = e;
                                            received = n;
                                        });
    // Until this read ends: a write of send_while_reading may still be under way.
    loop.restart();
    while (!done && loop.run_one_until(deadline) > 0) {
    }
    if (!done) {
        // Timed out: the read is cancelled and its handler run before the locals go away.
        boost::system::error_code ignored;
        connection_->socket.cancel(ignored);
        loop.restart();
        while (!done) loop.run_one();
        return Read::timed_out;
    }
    if (error || received == 0) return Read::closed;
    pending_.append(connection_->buffer.data(), received);
    return Read::data;
}

std::optional<RawResponse> RawClient::read_response(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (fill(deadline) != Read::data) return std::nullopt;
    RawResponse response;
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    response.status_line = head.substr(0, line_end);
    response.status = std::stoi(response.status_line.substr(9, 3));
    while (line_end != std::string::npos) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string line = head.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        auto colon = line.find(": ");
        response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    std::size_t length = std::stoul(response.header("content-length").value_or("0"));
    while (pending_.size() < length)
        if (fill(deadline) != Read::data) return std::nullopt;
    response.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return response;
}

std::string RawClient::read_until_close(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline) == Read::data) {
    }
    return std::exchange(pending_, {});
}

bool RawClient::closed_by_peer(std::chrono::milliseconds timeout) {
    return fill(std::chrono::steady_clock::now() + timeout) == Read::closed;
}

std::string make_request(std::string_view method, std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers,
                         std::optional<std::string_view> body, std::string_view version) {
    std::string out = std::string(method) + " " + std::string(target) + " " + std::string(version) +
                      "\r\nhost: 127.0.0.1\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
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
