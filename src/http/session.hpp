#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <memory>
#include <variant>

#include "http/cors.hpp"
#include "http/handlers.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/sign_request.hpp"
#include "http/temp_file.hpp"

namespace agente::http {

class Worker;

// One connection on a worker loop: reads requests, applies the cross-origin policy and the router,
// runs the handlers and writes the answers, with the head, keep-alive and disconnect timeouts.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Worker& worker, boost::asio::ip::tcp::socket socket);
    ~Session();

    void start();
    // Closes the connection now if it waits for a new request; a busy one closes after its answer.
    void close_if_idle();
    void close_now();

  private:
    using Clock = std::chrono::steady_clock;
    using Parser = RequestParser;

    boost::asio::awaitable<void> run();
    boost::asio::awaitable<void> watchdog();
    // One request: read, policy, route, write. False when the connection ends after it.
    boost::asio::awaitable<bool> serve_one(bool first);
    boost::asio::awaitable<bool> wait_for_request(bool first);
    boost::asio::awaitable<bool> read_head(Parser& parser);
    boost::asio::awaitable<Response> answer(Parser& parser);
    boost::asio::awaitable<bool> write_answer(Parser& parser, Response& response);
    boost::asio::awaitable<Response> route(Parser& parser, Route route,
                                           const cors::RequestView& view);
    // Reads and parses the body of a signing route, or the answer that refuses it.
    boost::asio::awaitable<std::variant<SignRequest, Response>> receive_sign_request(
        Parser& parser, RequestMembers members);
    // The raw PDF route: the query, the size, the site's consent, then the body into a
    // temporary file and the signing run over it.
    boost::asio::awaitable<Response> sign_raw_pdf(Parser& parser, const cors::RequestView& view,
                                                  HandlerContext& context);
    // Reads the body into a new temporary file, or the answer that refuses it.
    boost::asio::awaitable<std::variant<std::shared_ptr<TempFile>, Response>> receive_pdf(
        Parser& parser);
    // Writes `size` bytes of the file at `path` after the head.
    boost::asio::awaitable<bool> write_file(const std::filesystem::path& path, std::uint64_t size);
    // Coroutine arguments are references to locals that outlive the awaited call (g++ 12
    // mishandles class temporaries around co_await).
    boost::asio::awaitable<bool> write(const std::string& bytes);
    // Writes `head` then `body` in one gathered write.
    boost::asio::awaitable<bool> write(const std::string& head, const std::string& body);
    // Answers a request that cannot be served and closes the connection.
    boost::asio::awaitable<void> refuse(unsigned status);
    boost::asio::awaitable<void> close_gracefully();

    void set_deadline(Clock::time_point deadline);
    void clear_deadline() { set_deadline(Clock::time_point::max()); }

    Worker& worker_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    boost::asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool timed_out_ = false;
    bool idle_ = false;
    bool closed_ = false;
};

}  // namespace agente::http
