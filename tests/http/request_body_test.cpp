/*
 * Drives request bodies through a TestServer with a recording backend, whose Calls count jobs and
 * keep the last arguments. The tests cover the content type check, the 2 MiB limit on both
 * declared and decoded bytes, each content encoding, unreadable and cut-short bodies, and JSON
 * errors and shapes. They also cover Expect: 100-continue and, in BodyTime, the total time a body
 * may take to arrive. Where a request is refused, `calls.jobs` shows that no backend operation
 * ran.
 */
#include <gtest/gtest.h>

#include "compress.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace agente::testing {
namespace {

const std::string VALID = R"({"serial":"0A","frase":"abc"})";
// 2097152 bytes is 2 MiB; this is the text sent when more bytes are read or decoded than the limit
// allows.
const std::string LIMIT_TEXT = "JSON payload has exceeded limit (2097152 bytes).";

// Each test gets its own Calls and server, so job counts start at zero.
class RequestBody : public ::testing::Test {
  protected:
    Calls calls;
    TestServer server{recording_backend(calls)};

    RawResponse post(std::vector<std::pair<std::string, std::string>> headers,
                     std::string_view body, std::string target = "/sign_bytes") {
        return exchange(server.port(), make_request("POST", target, std::move(headers), body));
    }
};

TEST_F(RequestBody, ContentTypeMustBeJson) {
    struct Case {
        std::optional<std::string> type;
        bool accepted;
    };
    // Accepted types are application/json with parameters, any letter case, a +json suffix and
    // text/json. A missing or empty header, a bare "json", an empty subtype before "+json", a
    // longer subtype and a parameter without a value are refused.
    const Case cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/ld+json", true},
        {"text/json", true},
        {"text/plain", false},
        {std::nullopt, false},
        {"application/jsonx", false},
        {"application/+json", false},
        {"json", false},
        {"application/json; charset", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.type) headers.emplace_back("content-type", *c.type);
        int before = calls.jobs;
        RawResponse r = post(headers, VALID);
        if (c.accepted) {
            EXPECT_EQ(r.status, 200) << *c.type;
        } else {
            EXPECT_EQ(r.status, 400) << c.type.value_or("(none)");
            EXPECT_EQ(r.body, "Content type error");
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            // A refused type must stop the request before any job runs.
            EXPECT_EQ(calls.jobs, before);  // no job ran
        }
    }
}

TEST_F(RequestBody, DeclaredLengthOverTheLimitIsRefusedBeforeReading) {
    RawClient client(server.port());
    // Only the head is sent: the answer must not wait for the body.
    client.send(
        "POST /sign_pdf HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "content-length: 3000000\r\n\r\n");
    auto r = client.read_response(std::chrono::seconds(3));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body,
              "JSON payload (3000000 bytes) is larger than allowed (limit: 2097152 bytes).");
    // After refusing, the server closes the connection instead of waiting for the unread body.
    EXPECT_EQ(r->header("connection"), "close");

    // A client that sends the whole body regardless still gets the answer.
    RawClient eager(server.port());
    std::string request = make_request("POST", "/sign_pdf", {{"content-type", "application/json"}},
                                       std::string(3'000'000, ' '));
    // The client sends the whole 3,000,000-byte body anyway, and still gets the 413 answer.
    eager.send_while_reading(std::move(request));
    auto answer = eager.read_response(std::chrono::seconds(5));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(calls.jobs, 0);
}

// A JSON body of exactly `size` bytes.
std::string body_of_size(std::size_t size) {
    std::string head = R"({"serial":"s","frase":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST_F(RequestBody, LimitIsCountedOnTheBytesRead) {
    const std::size_t limit = 2'097'152;
    RawResponse exact = post({{"content-type", "application/json"}}, body_of_size(limit));
    // Exactly at the limit is still accepted, and that one job is the one counted at the end.
    EXPECT_EQ(exact.status, 200);

    // Chunked, so no declared length stops it early.
    RawClient client(server.port());
    std::string body = body_of_size(limit + 1);
    std::string request =
        "POST /sign_bytes HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "transfer-encoding: chunked\r\n\r\n";
    // Chunks of 100,000 bytes, which %zx writes as "186a0". The body of 2,097,153 bytes gives
    // twenty full chunks and a last one of 97,153.
    for (std::size_t at = 0; at < body.size(); at += 100'000) {
        std::string piece = body.substr(at, 100'000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        request += size + piece + "\r\n";
    }
    request += "0\r\n\r\n";
    client.send(request);
    auto over = client.read_response();
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(over->body, LIMIT_TEXT);
    EXPECT_EQ(calls.jobs, 1);
}

TEST_F(RequestBody, EachEncodingIsDecodedWhileRead) {
    std::string big = body_of_size(1'500'000);
    // "deflate-raw" asks the compress helper for its raw variant but sends it as "deflate", so
    // both forms must be accepted under that name.
    for (std::string encoding : {"gzip", "deflate", "deflate-raw", "br", "zstd"}) {
        std::string name = encoding == "deflate-raw" ? "deflate" : encoding;
        RawResponse r = post({{"content-type", "application/json"}, {"content-encoding", name}},
                             compress(encoding, big));
        EXPECT_EQ(r.status, 200) << encoding << ": " << r.body;
        std::lock_guard lock(calls.mutex);
        // The recorded frase has the full decoded length, so no decoded data was cut off.
        EXPECT_EQ(calls.frase.size(), 1'500'000 - 25) << encoding;
    }
}

TEST_F(RequestBody, DecompressionBombIsCutOffWith413) {
    // 40 << 20 is 41,943,040 bytes of 'A'. It packs into under 200,000 bytes, but its decoded size
    // passes the limit and gets the same 413 text.
    std::string bomb_json = R"({"serial":"s","frase":")" + std::string(40 << 20, 'A') + "\"}";
    for (std::string encoding : {"gzip", "deflate", "br", "zstd"}) {
        std::string packed = compress(encoding, bomb_json);
        ASSERT_LT(packed.size(), 200'000u);
        RawResponse r =
            post({{"content-type", "application/json"}, {"content-encoding", encoding}}, packed);
        EXPECT_EQ(r.status, 413) << encoding;
        EXPECT_EQ(r.body, LIMIT_TEXT) << encoding;
    }
    EXPECT_EQ(calls.jobs, 0);
}

TEST_F(RequestBody, UnreadableBodiesAreReported) {
    RawResponse corrupt = post({{"content-type", "application/json"}, {"content-encoding", "gzip"}},
                               "definitely not gzip");
    EXPECT_EQ(corrupt.status, 400);
    EXPECT_TRUE(corrupt.body.starts_with("Error that occur during reading payload: "))
        << corrupt.body;

    // The brotli stream loses its last two bytes, so decoding ends before the stream is complete.
    std::string packed = compress("br", VALID);
    RawResponse truncated = post({{"content-type", "application/json"}, {"content-encoding", "br"}},
                                 packed.substr(0, packed.size() - 2));
    EXPECT_EQ(truncated.status, 400);
    EXPECT_TRUE(truncated.body.starts_with("Error that occur during reading payload: "));

    // The client gives up in the middle of the body.
    RawClient client(server.port());
    client.send(
        "POST /sign_bytes HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "content-length: 100\r\n\r\n{\"serial\"");
    // Half-closing tells the server no more bytes are coming, while the client can still read its
    // answer.
    client.shutdown_write();
    auto cut_short = client.read_response(std::chrono::seconds(3));
    ASSERT_TRUE(cut_short);
    EXPECT_EQ(cut_short->status, 400);
    EXPECT_EQ(cut_short->body, "Error that occur during reading payload: partial message");
    EXPECT_EQ(calls.jobs, 0);
}

// A coding no decoder reads is refused before the body is read (no 100 Continue is sent for
// it), quoting the coding by its first 64 characters.
TEST_F(RequestBody, UnknownContentEncodingIs415) {
    const std::string prefix =
        "Error that occur during reading payload: Content-Encoding não suportado: ";
    // A list of codings such as "gzip, br" is refused as a whole. A 1000-character name is quoted
    // by its first 64 characters followed by "…".
    const std::pair<std::string, std::string> cases[] = {
        {"x-unknown", "x-unknown"},
        {"compress", "compress"},
        {"gzip, br", "gzip, br"},
        {std::string(1000, 'z'), std::string(64, 'z') + "…"},
    };
    for (const auto& [encoding, quoted] : cases) {
        RawResponse r =
            post({{"content-type", "application/json"}, {"content-encoding", encoding}}, VALID);
        EXPECT_EQ(r.status, 415) << encoding;
        EXPECT_EQ(r.body, prefix + quoted);
    }
    RawClient client(server.port());
    client.send(
        "POST /sign_pdf HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "content-encoding: x-unknown\r\nexpect: 100-continue\r\ncontent-length: 10\r\n\r\n");
    // With expect: 100-continue, the first answer read must already be the 415, not an interim
    // 100.
    auto answer = client.read_response(std::chrono::seconds(3));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 415);
    EXPECT_EQ(calls.jobs, 0);
}

TEST_F(RequestBody, JsonErrorsAreReportedAsPlainText) {
    struct Case {
        std::string body;
        std::string names;
    };
    // The cases are a missing field, a duplicate field, a three-string array, trailing data, a
    // cut-off object and 200,000 levels of nesting. An empty `names` only checks the prefix, since
    // find("") always matches.
    const Case cases[] = {
        {R"({"serial":"s"})", "`frase`"},
        {R"({"serial":"s","serial":"s","frase":"f"})", "duplicate field `serial`"},
        {R"(["a","b","c"])", "invalid length"},
        {R"({"serial":"s","frase":"f"}{)", "trailing"},
        {"{", ""},
        {std::string(200'000, '[') + std::string(200'000, ']'), ""},
    };
    for (const auto& c : cases) {
        RawResponse r = post({{"content-type", "application/json"}}, c.body, "/sign_challenge");
        EXPECT_EQ(r.status, 400) << c.body.substr(0, 40);
        EXPECT_TRUE(r.body.starts_with("Json deserialize error: ")) << r.body;
        EXPECT_NE(r.body.find(c.names), std::string::npos) << r.body;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(calls.jobs, 0);
}

TEST_F(RequestBody, TwoStringArrayAndExtraMembersReachTheOperation) {
    // The two-string array form gives serial and frase by position.
    post({{"content-type", "application/json"}}, R"(["S1","F1"])", "/sign_pdf");
    {
        std::lock_guard lock(calls.mutex);
        EXPECT_EQ(calls.serial, "S1");
        EXPECT_EQ(calls.frase, "F1");
    }
    RawResponse r =
        post({{"content-type", "application/json"}},
             R"({"extra":[1,{"serial":"no"}],"frase":"F2","serial":"S2","z":null})", "/sign_pdf");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"pdf_assinado":"pdf:S2:F2"})");
}

TEST_F(RequestBody, FormatReachesTheSignPdfOperationOnly) {
    post({{"content-type", "application/json"}},
         R"({"serial":"S","frase":"F","formato":"pades-icp-brasil"})", "/sign_pdf");
    {
        std::lock_guard lock(calls.mutex);
        EXPECT_EQ(calls.format, "pades-icp-brasil");
    }
    RawResponse wrong = post({{"content-type", "application/json"}},
                             R"({"serial":"S","frase":"F","formato":2})", "/sign_pdf");
    EXPECT_EQ(wrong.status, 400);
    // On /sign_pdf, "formato" must be a string.
    EXPECT_TRUE(wrong.body.starts_with("Json deserialize error: invalid type: integer"))
        << wrong.body;
    // Elsewhere it is one more member to ignore.
    RawResponse ignored = post({{"content-type", "application/json"}},
                               R"({"serial":"S","frase":"F","formato":2})", "/sign_bytes");
    EXPECT_EQ(ignored.status, 200) << ignored.body;
}

TEST_F(RequestBody, StampReachesTheSignPdfOperation) {
    RawResponse r = post(
        {{"content-type", "application/json"}},
        R"({"serial":"S","frase":"F","carimbo":{"pagina":2,"retangulo":[1,2,3,4]}})", "/sign_pdf");
    EXPECT_EQ(r.status, 200) << r.body;
    std::lock_guard lock(calls.mutex);
    ASSERT_TRUE(calls.stamp);
    EXPECT_EQ(calls.stamp->page, 2);
    EXPECT_EQ(calls.stamp->box, (std::array{1.0, 2.0, 3.0, 4.0}));
}

TEST_F(RequestBody, ExpectContinueIsAnsweredBeforeTheBody) {
    RawClient client(server.port());
    std::string body = body_of_size(1'200'000);
    client.send(
        "POST /sign_bytes HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "expect: 100-continue\r\ncontent-length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    // The interim "100 Continue" arrives as a response of its own with an empty body, before any
    // byte of the body has been sent.
    auto interim = client.read_response(std::chrono::seconds(2));
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
    client.send(body);
    auto final_answer = client.read_response();
    ASSERT_TRUE(final_answer);
    EXPECT_EQ(final_answer->status, 200);
}

// The body's total time: a short base for a small body, more for a larger declared one, with a
// long idle limit per read so that only the total time can end a trickle.
class BodyTime : public ::testing::Test {
  protected:
    // A 20-second head timeout, so that only the body limits below can end these requests.
    static http::ServerSettings settings() {
        http::ServerSettings s = TestServer::default_settings();
        s.head_timeout = std::chrono::seconds(20);
        s.body_time_base = std::chrono::milliseconds(300);
        s.body_time_per_64_kib = std::chrono::seconds(1);
        s.body_time_cap = std::chrono::seconds(8);
        return s;
    }
    Calls calls;
    TestServer server{recording_backend(calls), settings()};
};

// One byte at a time, each as soon as the previous one found no answer within 20 ms: a client
// that never stops trickling. What the service answers, and how many bytes it took.
std::pair<std::optional<RawResponse>, int> trickle(RawClient& client) {
    // At most 2000 bytes, waiting 20 ms for an answer after each one; after that a final read with
    // the default timeout decides.
    int sent = 0;
    while (sent < 2000) {
        if (!client.send("x")) break;
        ++sent;
        if (auto answer = client.read_response(std::chrono::milliseconds(20)))
            return {answer, sent};
    }
    return {client.read_response(), sent};
}

TEST_F(BodyTime, TricklingBodiesGet408AndTheConnectionCloses) {
    const std::string heads[] = {
        "POST /sign_bytes HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "content-length: 100000\r\n\r\n{\"serial\":\"s\",\"frase\":\"",
        // Chunked: its time grows with what it brings, so one chunk of bytes dribbled in.
        "POST /sign_pdf HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "transfer-encoding: chunked\r\n\r\n100000\r\n{\"serial\":\"s\",\"frase\":\"",
    };
    for (const auto& head : heads) {
        RawClient client(server.port());
        client.send(head);
        auto [answer, sent] = trickle(client);
        ASSERT_TRUE(answer) << head;
        EXPECT_EQ(answer->status, 408);
        EXPECT_EQ(answer->body, "");
        // More than one byte was read before the cut-off, so the server did not simply refuse at
        // once.
        EXPECT_GT(sent, 1);  // it was read for a while, then cut off
        // After the 408 the server closes the connection instead of reading more.
        EXPECT_TRUE(client.closed_by_peer(std::chrono::seconds(3)));
    }
    EXPECT_EQ(calls.jobs, 0);
}

// A larger declared body earns more time: it still arrives after a small one's time ran out.
TEST_F(BodyTime, LargerDeclaredBodiesHaveMoreTime) {
    // 640 KiB is ten units of body_time_per_64_kib, well above the 300 ms base. Half of it goes
    // out with the head, and the rest after the small body has timed out.
    std::string body = body_of_size(640 * 1024);
    RawClient large(server.port());
    large.send(
        "POST /sign_bytes HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "content-length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
    RawClient small(server.port());
    small.send(
        "POST /sign_bytes HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "content-length: 100\r\n\r\n{");
    auto small_answer = small.read_response(std::chrono::seconds(5));
    ASSERT_TRUE(small_answer);
    EXPECT_EQ(small_answer->status, 408);
    // The small body's time has passed; the large one's has not.
    large.send(body.substr(body.size() / 2));
    auto large_answer = large.read_response(std::chrono::seconds(10));
    ASSERT_TRUE(large_answer);
    EXPECT_EQ(large_answer->status, 200);
}

}  // namespace
}  // namespace agente::testing
