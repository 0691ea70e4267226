// Requests cut at every byte and fed to the parser as the session sets it up, the way reads
// may deliver them: the same requests come out whatever the cuts.
#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/request_parser.hpp"

namespace agente::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// One request reduced to what the tests compare. The defaulted `==` compares all five fields,
// `chunked` included.
struct Parsed {
    std::string method, target, content_type, body;
    bool chunked = false;
    bool operator==(const Parsed&) const = default;
};

// Found by gtest to print a `Parsed` in failure messages; `chunked` is not printed.
void PrintTo(const Parsed& p, std::ostream* out) {
    *out << p.method << " " << p.target << " [" << p.content_type << "] " << p.body;
}

// Feeds the pieces one after another to a parser bound as the session binds it, starting a new
// parser after each complete request; the requests read, or a failure for a parse error.
::testing::AssertionResult parse(const std::vector<std::string_view>& pieces,
                                 std::vector<Parsed>& requests) {
    const ServerSettings settings;
    auto parser = std::make_unique<RequestParser>();
    // A parser must be bound before its first `put`, so each fresh parser below is bound the same
    // way.
    bound_request_parser(*parser, settings);
    beast::flat_buffer input;
    Parsed current;
    std::array<char, 7> chunk;  // a small body buffer: bodies come in several pieces too
    for (std::string_view piece : pieces) {
        auto space = input.prepare(piece.size());
        std::memcpy(space.data(), piece.data(), piece.size());
        input.commit(piece.size());
        while (input.size() > 0) {
            // Before every `put`, the body is pointed at the whole 7-byte array again with `more`
            // set. A 27-byte body therefore arrives in at least four rounds (7, 7, 7, 6).
            auto& body = parser->get().body();
            body.data = chunk.data();
            body.size = chunk.size();
            body.more = true;
            boost::system::error_code ec;
            // `put` returns how many bytes it used. The loop keeps going while bytes remain, for
            // example the start of the next pipelined request.
            const std::size_t used = parser->put(input.data(), ec);
            input.consume(used);
            if (parser->is_header_done())
                current.body.append(chunk.data(), chunk.size() - parser->get().body().size);
            // Bytes the parser did not use, such as half a line, stay in `input` and are fed again
            // once the next piece is appended.
            if (ec == bhttp::error::need_more) break;  // wait for the next piece
            // `need_buffer` only means the 7 bytes are full; the next round gives a fresh buffer.
            if (ec && ec != bhttp::error::need_buffer)
                return ::testing::AssertionFailure() << ec.message();
            if (!parser->is_done()) continue;
            const auto& request = parser->get();
            current.method = std::string(request.method_string());
            current.target = std::string(request.target());
            current.content_type = std::string(request[bhttp::field::content_type]);
            current.chunked = parser->chunked();
            // `exchange` moves the finished request out and leaves `current` empty for the next
            // one.
            requests.push_back(std::exchange(current, {}));
            parser = std::make_unique<RequestParser>();
            bound_request_parser(*parser, settings);
        }
    }
    // `got_some` means bytes of an unfinished request were seen. Empty input, or input ending
    // exactly after a request, succeeds.
    if (parser->got_some()) return ::testing::AssertionFailure() << "a request left unfinished";
    return ::testing::AssertionSuccess();
}

// Three pipelined requests: a body framed by content-length (27 bytes), a chunked body of two
// 5-byte chunks, and a GET with no body.
const std::string PIPELINED =
    "POST /sign_pdf HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
    "content-length: 27\r\n\r\n{\"serial\":\"S\",\"frase\":\"F1\"}"
    "POST /sign_bytes HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
    "transfer-encoding: chunked\r\n\r\n5\r\n[\"S\",\r\n5\r\n\"F2\"]\r\n0\r\n\r\n"
    "GET /certificates HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";

// The chunks join into ["S","F2"]. The GET has no content type, so the header lookup gives an
// empty string.
const std::vector<Parsed> EXPECTED = {
    {"POST", "/sign_pdf", "application/json", R"({"serial":"S","frase":"F1"})", false},
    {"POST", "/sign_bytes", "application/json", R"(["S","F2"])", true},
    {"GET", "/certificates", "", "", false},
};

TEST(RequestSplit, WholeInputReadsThreeRequests) {
    std::vector<Parsed> requests;
    ASSERT_TRUE(parse({PIPELINED}, requests));
    EXPECT_EQ(requests, EXPECTED);
}

TEST(RequestSplit, EveryCutPointReadsTheSameRequests) {
    const std::string_view all = PIPELINED;
    // Starting at 1 and stopping before the end keeps both pieces non-empty. Every boundary is
    // tried, including cuts inside chunk sizes and CRLFs.
    for (std::size_t cut = 1; cut < all.size(); ++cut) {
        std::vector<Parsed> requests;
        ASSERT_TRUE(parse({all.substr(0, cut), all.substr(cut)}, requests)) << cut;
        ASSERT_EQ(requests, EXPECTED) << "cut at " << cut;
    }
}

TEST(RequestSplit, OneByteAtATimeReadsTheSameRequests) {
    std::vector<std::string_view> bytes;
    const std::string_view all = PIPELINED;
    for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
    std::vector<Parsed> requests;
    ASSERT_TRUE(parse(bytes, requests));
    EXPECT_EQ(requests, EXPECTED);
}

// The head bound holds however the head arrives.
TEST(RequestSplit, HeadBeyondTheBoundFailsWhateverTheCut) {
    const ServerSettings settings;
    const std::string head =
        "GET /x HTTP/1.1\r\nx-big: " + std::string(settings.header_limit, 'a') + "\r\n\r\n";
    // The cuts fall early in the request line, in the middle of the long value, and just before
    // the last byte.
    for (std::size_t cut : {std::size_t{1}, std::size_t{20}, head.size() / 2, head.size() - 1}) {
        std::vector<Parsed> requests;
        const std::string_view all = head;
        EXPECT_FALSE(parse({all.substr(0, cut), all.substr(cut)}, requests)) << cut;
        // A failure returns before the request is pushed, so nothing is recorded.
        EXPECT_TRUE(requests.empty());
    }
}

}  // namespace
}  // namespace agente::http
