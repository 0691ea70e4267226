#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <future>
#include <thread>

#include "command.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"
#include "wait.hpp"

namespace agente::testing {
namespace {

using namespace std::chrono_literals;

http::ServerSettings short_timeouts() {
    http::ServerSettings s = TestServer::default_settings();
    s.keep_alive = 300ms;
    s.head_timeout = 300ms;
    s.disconnect_timeout = 200ms;
    s.graceful_stop = 2s;
    return s;
}

class Connection : public ::testing::Test {
  protected:
    Calls calls;
    TestServer server{recording_backend(calls), short_timeouts()};

    bool still_serves() { return exchange(server.port(), make_request("GET", "/x")).status == 404; }
};

TEST_F(Connection, KeepAliveCarriesSeveralRequestsIncludingPipelined) {
    RawClient client(server.port());
    client.send(make_request("GET", "/certificates"));
    auto first = client.read_response();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->header("connection"));
    client.send(make_request("GET", "/x") + make_request("POST", "/sign_bytes",
                                                         {{"content-type", "application/json"}},
                                                         R"(["a","b"])"));
    auto second = client.read_response();
    auto third = client.read_response();
    ASSERT_TRUE(second && third);
    EXPECT_EQ(second->status, 404);
    EXPECT_EQ(third->status, 200);
}

// Two pipelined POSTs sent in two writes, cut inside the request line, inside the head, between
// head and body, inside the body and between the requests (every cut point is covered in memory
// by request_split_test). Whatever the reads deliver, the same two answers come back.
TEST_F(Connection, RequestsSentInPiecesReadTheSame) {
    std::string one = make_request("POST", "/sign_pdf", {{"content-type", "application/json"}},
                                   R"({"serial":"S","frase":"F1"})");
    std::string two =
        make_request("POST", "/sign_pdf", {{"content-type", "application/json"}}, R"(["S","F2"])");
    std::string both = one + two;
    const std::size_t head_end = one.find("\r\n\r\n");
    for (std::size_t cut : {std::size_t{3}, std::size_t{30}, head_end + 2, head_end + 4,
                            head_end + 10, one.size(), one.size() + 1, both.size() - 1}) {
        RawClient client(server.port());
        ASSERT_TRUE(client.send(both.substr(0, cut)) && client.send(both.substr(cut))) << cut;
        auto first = client.read_response();
        auto second = client.read_response();
        ASSERT_TRUE(first && second) << cut;
        EXPECT_EQ(first->body, R"({"pdf_assinado":"pdf:S:F1"})") << cut;
        EXPECT_EQ(second->body, R"({"pdf_assinado":"pdf:S:F2"})") << cut;
    }
}

TEST_F(Connection, Http10ClosesUnlessAskedToKeepAlive) {
    RawClient plain(server.port());
    plain.send(make_request("GET", "/certificates", {}, std::nullopt, "HTTP/1.0"));
    auto r = plain.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(plain.closed_by_peer(2s));

    RawClient kept(server.port());
    kept.send(make_request("GET", "/x", {{"connection", "keep-alive"}}, std::nullopt, "HTTP/1.0"));
    auto k = kept.read_response();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->header("connection"), "keep-alive");
    kept.send(make_request("GET", "/x", {{"connection", "keep-alive"}}, std::nullopt, "HTTP/1.0"));
    EXPECT_TRUE(kept.read_response());
}

// The status line an input gets before the connection closes; "" when it closes unanswered.
std::string answer_before_close(unsigned short port, const std::string& input) {
    RawClient client(port);
    client.send(input);
    std::string answer = client.read_until_close(3s);
    return answer.substr(0, answer.find("\r\n"));
}

TEST_F(Connection, OtherProtocolVersionsAreRefused) {
    const struct {
        std::string request, answer;
    } cases[] = {
        // Beast reads no version but 1.0 and 1.1: the others are a malformed request line.
        {"GET /certificates HTTP/2.0\r\nhost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /certificates HTTP/0.9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /certificates HTTP/1.2\r\nhost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answer_before_close(server.port(), c.request), c.answer) << c.request;
    EXPECT_EQ(calls.jobs, 0);
    EXPECT_TRUE(still_serves());
}

// Only the agent's own names are served: a page that rebinds its DNS name to the loopback
// address sends its own name, and gets an empty 403 before any policy or operation runs for it.
TEST_F(Connection, OnlyTheAgentsOwnHostNamesAreServed) {
    const struct {
        std::string host_lines;  // the Host field lines of the head, as sent
        int status;
    } cases[] = {
        {"host: 127.0.0.1\r\n", 200},
        {"host: 127.0.0.1:60320\r\n", 200},
        {"host: localhost\r\n", 200},
        {"host: LocalHost:8080\r\n", 200},
        {"host: [::1]\r\n", 200},
        {"host: [::1]:60320\r\n", 200},
        {"HOST:   localhost  \r\n", 200},
        {"host: evil.example\r\n", 403},
        {"host: evil.example:60320\r\n", 403},
        {"host: 127.0.0.1.evil.example\r\n", 403},
        {"host: localhost.\r\n", 403},
        {"host: localhost.evil.example\r\n", 403},
        {"host: user@127.0.0.1\r\n", 403},
        {"host: 127.0.0.1@evil.example\r\n", 403},
        {"host: 127.0.0.1:\r\n", 403},
        {"host: 127.0.0.1:123456\r\n", 403},
        {"host: 127.0.0.1:80x\r\n", 403},
        {"host: 127.1\r\n", 403},
        {"host: 0x7f000001\r\n", 403},
        {"host: [::1\r\n", 403},
        {"host: [0:0:0:0:0:0:0:1]\r\n", 403},
        {"host: ::1\r\n", 403},
        {"host: \r\n", 403},
        {"", 400},
        {"host: 127.0.0.1\r\nhost: 127.0.0.1\r\n", 400},
        {"host: 127.0.0.1\r\nhost: evil.example\r\n", 400},
    };
    const std::string origin = "origin: https://app.example\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_lines);
        // A plain request, a preflight and a signing request, each on its own connection.
        auto get = exchange(server.port(),
                            "GET /certificates HTTP/1.1\r\n" + c.host_lines + origin + "\r\n");
        auto preflight =
            exchange(server.port(), "OPTIONS /sign_pdf HTTP/1.1\r\n" + c.host_lines + origin +
                                        "access-control-request-method: POST\r\n\r\n");
        auto post = exchange(server.port(), "POST /sign_pdf HTTP/1.1\r\n" + c.host_lines + origin +
                                                "content-type: application/json\r\n"
                                                "content-length: 9\r\n\r\n[\"a\",\"b\"]");
        EXPECT_EQ(get.status, c.status);
        EXPECT_EQ(preflight.status, c.status);
        EXPECT_EQ(post.status, c.status);
        if (c.status != 200) {
            for (const auto* r : {&get, &preflight, &post}) {
                EXPECT_EQ(r->body, "");
                EXPECT_FALSE(r->header("access-control-allow-origin"));
            }
        }
    }
    // One /certificates and one /sign_pdf job for each served row, none for the others.
    EXPECT_EQ(calls.jobs, 2 * 7);
}

// HTTP/1.0 has no Host: such a request is served; one that names another host is not.
TEST_F(Connection, Http10WithoutHostIsServed) {
    EXPECT_EQ(exchange(server.port(), "GET /certificates HTTP/1.0\r\n\r\n").status, 200);
    EXPECT_EQ(
        exchange(server.port(), "GET /certificates HTTP/1.0\r\nhost: evil.example\r\n\r\n").status,
        403);
    EXPECT_EQ(calls.jobs, 1);
}

#ifndef _WIN32
// curl names the host it connects to, with its port: served; a rebinding name is refused.
TEST_F(Connection, CurlIsServedUnderTheAgentsNamesOnly) {
    auto status = [this](const std::string& extra) {
        return run_command("curl -s -o /dev/null -w '%{http_code}' " + extra +
                           " http://127.0.0.1:" + std::to_string(server.port()) + "/certificates")
            .output;
    };
    EXPECT_EQ(status(""), "200");
    EXPECT_EQ(status("-H 'Host: localhost:" + std::to_string(server.port()) + "'"), "200");
    EXPECT_EQ(status("-H 'Host: rebound.example:" + std::to_string(server.port()) + "'"), "403");
}
#endif

TEST_F(Connection, GarbageAndOversizedHeadsCloseTheConnection) {
    std::string random;
    for (int i = 0; i < 5000; ++i) random.push_back(static_cast<char>((i * 2654435761u) >> 13));
    const struct {
        std::string name, input, answer;
    } cases[] = {
        {"tls_client_hello", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
         "HTTP/1.1 400 Bad Request"},
        {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad_header_line", "GET /x HTTP/1.1\r\nbad header line\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"negative_length", "GET /x HTTP/1.1\r\ncontent-length: -5\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two_lengths", "POST /sign_pdf HTTP/1.1\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"random_bytes", random, "HTTP/1.1 400 Bad Request"},
        {"oversized_header", "GET /x HTTP/1.1\r\nx-big: " + std::string(100'000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answer_before_close(server.port(), c.input), c.answer) << c.name;
    // Endless headers: the bound is reached long before the client stops.
    RawClient endless(server.port());
    endless.send("GET /x HTTP/1.1\r\n");
    bool refused = false;
    for (int i = 0; i < 10'000 && !refused; ++i)
        refused = !endless.send("x-h: " + std::string(100, 'v') + "\r\n");
    std::string answer = endless.read_until_close(3s);
    EXPECT_TRUE(refused || answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 40);
    EXPECT_TRUE(still_serves());
}

// A body framed by anything but "chunked" alone cannot be delimited: read as no body, its bytes
// would be taken for a next request on the connection. Each such request gets one refusal and
// the connection closes, so the request hidden in the body is never served.
TEST_F(Connection, TransferCodingsOtherThanChunkedAloneAreRefusedAndClose) {
    const std::string hidden = "GET /certificates HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
    const std::string chunks = "9\r\n[\"a\",\"b\"]\r\n0\r\n\r\n";
    const struct {
        std::string fields, version;
        int status;
    } cases[] = {
        {"transfer-encoding: chunked, identity\r\n", "HTTP/1.1", 501},
        {"transfer-encoding: xchunked\r\ncontent-length: 20\r\n", "HTTP/1.1", 501},
        {"transfer-encoding: gzip, chunked\r\n", "HTTP/1.1", 501},
        {"transfer-encoding: identity\r\ntransfer-encoding: chunked\r\n", "HTTP/1.1", 501},
        {"transfer-encoding: chunked, chunked\r\n", "HTTP/1.1", 400},
        {"transfer-encoding: chunked\r\n", "HTTP/1.0", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields + c.version);
        RawClient client(server.port());
        client.send("POST /sign_bytes " + c.version +
                    "\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n" + c.fields +
                    "\r\n" + chunks + hidden);
        std::string answer = client.read_until_close(3s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    }
    EXPECT_EQ(calls.jobs, 0);

    // "chunked" alone, in any case, is read.
    RawClient client(server.port());
    client.send(
        "POST /sign_bytes HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "transfer-encoding: Chunked\r\n\r\n" +
        chunks);
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(calls.jobs, 1);
}

// Mutated valid requests (bytes flipped, inserted, dropped, cut short): each gets an answer or a
// closed connection, and the service goes on. Seeded, so a failure repeats.
TEST_F(Connection, MutatedRequestsNeverStopTheService) {
    const std::string seeds[] = {
        make_request("POST", "/sign_challenge",
                     {{"content-type", "application/json"}, {"origin", "o"}},
                     R"({"serial":"0A","frase":"x\u00e9"})"),
        make_request("OPTIONS", "/sign_pdf",
                     {{"access-control-request-method", "POST"},
                      {"access-control-request-headers", "a, b"}}),
        "POST /sign_bytes HTTP/1.1\r\nhost: [::1]\r\ncontent-type: application/json\r\n"
        "transfer-encoding: "
        "chunked\r\n\r\n5\r\n[\"a\",\r\n4\r\n\"b\"]\r\n0\r\n\r\n",
        make_request("GET", "/certificates?x", {{"connection", "keep-alive"}}, std::nullopt,
                     "HTTP/1.0"),
    };
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 400; ++i) {
        std::string input = seeds[next() % std::size(seeds)];
        for (int edits = 1 + next() % 4; edits > 0; --edits) {
            std::size_t at = next() % input.size();
            switch (next() % 4) {
                case 0:
                    input[at] = static_cast<char>(next());
                    break;
                case 1:
                    input.insert(at, 1, static_cast<char>(next()));
                    break;
                case 2:
                    input.erase(at, 1 + next() % 8);
                    break;
                case 3:
                    input.resize(at + 1);
                    break;
            }
            if (input.empty()) input.push_back('x');
        }
        RawClient client(server.port());
        client.send(input);
        client.shutdown_write();
        std::string answer = client.read_until_close(3s);
        EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.")) << i;
    }
    EXPECT_TRUE(still_serves());
}

TEST_F(Connection, IncompleteHeadGets408AndIdleKeepAliveClosesQuietly) {
    RawClient partial(server.port());
    partial.send("GET /certificates HTTP/1.1\r\nhost: 127.0.0.1\r\n");
    auto r = partial.read_response(3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_TRUE(partial.closed_by_peer(2s));

    RawClient idle(server.port());
    idle.send(make_request("GET", "/x"));
    ASSERT_TRUE(idle.read_response());
    EXPECT_EQ(idle.read_until_close(3s), "");  // closed after the keep-alive time, nothing sent
}

// The body comes in pieces with other clients served in between, and never completes.
TEST_F(Connection, DribbledBodyTimesOutWhileOthersAreServed) {
    RawClient dribbler(server.port());
    dribbler.send(
        "POST /sign_bytes HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "content-length: 1000\r\n\r\n");
    dribbler.send("{");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(still_serves());
    dribbler.send("\"");
    std::string answer = dribbler.read_until_close(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    EXPECT_NE(answer.find("Error that occur during reading payload: "), std::string::npos);
    EXPECT_EQ(calls.jobs, 0);
}

TEST_F(Connection, HalfClosedClientStillGetsItsAnswer) {
    RawClient client(server.port());
    client.send(
        make_request("POST", "/sign_pdf", {{"content-type", "application/json"}}, R"(["a","b"])"));
    client.shutdown_write();
    std::string answer = client.read_until_close(3s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(R"({"pdf_assinado":"pdf:a:b"})"), std::string::npos);
}

// Both ends live in this process: two descriptors per connection.
std::size_t idle_connections_that_fit() {
#ifdef _WIN32
    return 3000;  // no descriptor limit to speak of
#else
    http::raise_open_file_limit();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return std::min<std::size_t>(3000, (limit.rlim_cur - 200) / 2);
#endif
}

TEST(ConnectionLoad, ThousandsOfIdleConnectionsDoNotStopService) {
    const std::size_t wanted = idle_connections_that_fit();
    Calls calls;
    TestServer server(recording_backend(calls));  // the real 5 s timeouts
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < wanted; ++i) {
        auto c = std::make_unique<RawClient>(server.port());
        if (!c->connected()) break;
        idle.push_back(std::move(c));
    }
    EXPECT_EQ(idle.size(), wanted);
    EXPECT_EQ(exchange(server.port(), make_request("GET", "/certificates")).status, 200);
    // Every one of them is still being served.
    ASSERT_TRUE(idle.back()->send(make_request("GET", "/x")));
    auto last = idle.back()->read_response();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 404);
}

TEST(ConnectionLimit, ConnectionsBeyondTheWorkerBoundAreClosed) {
    Calls calls;
    http::ServerSettings s = TestServer::default_settings();
    s.workers = 1;
    s.max_connections_per_worker = 2;
    TestServer server(recording_backend(calls), s);
    RawClient a(server.port()), b(server.port());
    a.send("G");
    b.send("G");
    // Both accepted and held open before the third arrives.
    ASSERT_TRUE(wait_until([&] { return server.control().connections() == 2; }));
    RawClient c(server.port());
    EXPECT_TRUE(c.closed_by_peer(2s));
}

TEST(GracefulStop, RequestInProgressFinishesAndIdleConnectionsClose) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    static Calls calls;  // outlives the server, as a detached job may
    http::Backend b = recording_backend(calls);
    b.sign_bytes_with_store = [&entered, released](const std::string&,
                                                   const std::string&) -> Result<StoreSignature> {
        entered.set_value();
        released.wait();
        return StoreSignature{"a", "b"};
    };
    TestServer server(std::move(b));
    RawClient idle(server.port());
    idle.send(make_request("GET", "/x"));
    ASSERT_TRUE(idle.read_response());

    auto busy = std::async(std::launch::async, [&] {
        return exchange(server.port(),
                        make_request("POST", "/sign_bytes", {{"content-type", "application/json"}},
                                     R"(["s","f"])"));
    });
    entered.get_future().wait();
    server.control().stop(true);
    EXPECT_TRUE(idle.closed_by_peer(2s));
    // No longer accepting: a connect is refused once the listener has closed.
    EXPECT_TRUE(wait_until([&] { return !RawClient(server.port()).connected(); }));
    release.set_value();
    RawResponse answer = busy.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("connection"), "close");
    server.join();
}

TEST(GracefulStop, GivesUpAfterTheGracefulTime) {
    std::promise<void> entered;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    static Calls calls;  // the blocked job outlives the server
    http::Backend b = recording_backend(calls);
    // Set once the server and its late job have both let go of the back end.
    auto backend_released = std::make_shared<std::promise<void>>();
    auto backend_gone = backend_released->get_future();
    std::shared_ptr<void> held(nullptr,
                               [backend_released](void*) { backend_released->set_value(); });
    b.sign_pdf_with_token = [&entered, released, held](
                                const std::string&, const std::string&,
                                const std::optional<std::string>&,
                                const std::optional<StampRequest>&,
                                const std::optional<std::string>&) -> Result<std::string> {
        entered.set_value();
        released.wait();
        return std::string("late");
    };
    http::ServerSettings s = TestServer::default_settings();
    s.graceful_stop = 300ms;
    auto server = std::make_unique<TestServer>(std::move(b), s);
    held.reset();
    RawClient busy(server->port());
    busy.send(
        make_request("POST", "/sign_pdf", {{"content-type", "application/json"}}, R"(["s","f"])"));
    entered.get_future().wait();
    auto start = std::chrono::steady_clock::now();
    server->control().stop(true);
    server->join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(busy.read_until_close(2s), "");
    server.reset();
    release->set_value();  // the job ends after its server; its answer is dropped
    EXPECT_EQ(backend_gone.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace agente::testing
