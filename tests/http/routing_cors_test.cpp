/*
 * Checks route matching and the cross-origin headers of a running test server by sending raw
 * requests and reading raw responses. Each fixture test starts its own server over a recording
 * backend, so `calls.jobs` shows how many requests reached a back-end operation. Every request
 * goes through `exchange` on the server's port, and the response's status, body and lower-case
 * header names are checked against the exact shape each route must give. The last test builds its
 * own server with `allowed_origins` set, to show unlisted origins being refused before any handler
 * runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "raw_client.hpp"
#include "test_server.hpp"

namespace agente::testing {
namespace {

// The exact text expected on every answer that carries `vary`. It is compared as a whole string,
// so the order of the three names matters.
const std::string VARY = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";

// Splits a comma-separated header value and trims only leading spaces, e.g. "GET, POST" gives
// {"GET","POST"}. The set ignores order and duplicates, and an empty text gives an empty set.
std::set<std::string> split_list(const std::string& text) {
    std::set<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        item.erase(0, item.find_first_not_of(' '));
        out.insert(item);
    }
    return out;
}

// Fails for any response header name that contains an upper-case letter, so header names must be
// sent in lower case.
void expect_lower_case_names(const RawResponse& r) {
    for (const auto& name : r.names())
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return std::isupper(c); }))
            << name;
}

// `calls` is declared before `server`, so it is built first and destroyed last. This matters
// because the server's backend lambdas hold a reference to it.
class RoutingAndCors : public ::testing::Test {
  protected:
    Calls calls;
    TestServer server{recording_backend(calls)};
    RawResponse send(const std::string& request) { return exchange(server.port(), request); }
};

// Only an exact method and path match is routed. A query string is ignored, but a trailing slash,
// another letter case, HEAD, or an OPTIONS without a request method all give 404.
TEST_F(RoutingAndCors, OnlyTheExactMethodAndPathMatch) {
    struct Case {
        std::string method, target;
        int status;
    };
    const Case cases[] = {
        {"GET", "/certificates", 200},
        {"GET", "/certificates?x=1&y", 200},
        {"GET", "/sign_pdf", 404},
        {"POST", "/certificates", 404},
        {"HEAD", "/certificates", 404},
        {"GET", "/certificates/", 404},
        {"GET", "/Certificates", 404},
        {"GET", "/", 404},
        {"PUT", "/sign_bytes", 404},
        {"OPTIONS", "/certificates", 404},  // no access-control-request-method: not a preflight
        {"DELETE", "/nothing/here", 404},
    };
    for (const auto& c : cases) {
        RawResponse r = send(make_request(c.method, c.target));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        // A 404 has an empty body and no content type, yet still carries `vary` and the
        // credentials header.
        if (c.status == 404) {
            EXPECT_EQ(r.body, "") << c.method << " " << c.target;
            EXPECT_FALSE(r.header("content-type"));
            EXPECT_EQ(r.header("vary"), VARY);
            EXPECT_EQ(r.header("access-control-allow-credentials"), "true");
        }
        EXPECT_TRUE(r.header("date"));
        expect_lower_case_names(r);
    }
    EXPECT_EQ(calls.jobs, 2);  // the two GET /certificates
}

// A preflight is answered by the policy whatever the path, even an unknown one, and runs no job.
// It allows the nine listed methods, echoes the requested headers and the origin, and sends no
// expose or private-network header.
TEST_F(RoutingAndCors, PreflightIsAnsweredByThePolicy) {
    for (std::string target : {"/sign_pdf", "/certificates", "/unknown"}) {
        RawResponse r = send(make_request("OPTIONS", target,
                                          {{"Origin", "https://app.example"},
                                           {"Access-Control-Request-Method", "POST"},
                                           {"Access-Control-Request-Headers", "content-type"}}));
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("access-control-allow-origin"), "https://app.example");
        // Compared as sets because only the membership of the method list is fixed, not its order.
        EXPECT_EQ(split_list(*r.header("access-control-allow-methods")),
                  (std::set<std::string>{"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS",
                                         "CONNECT", "PATCH", "TRACE"}));
        EXPECT_EQ(r.header("access-control-allow-headers"), "content-type");
        EXPECT_EQ(r.header("access-control-allow-credentials"), "true");
        EXPECT_EQ(r.header("access-control-max-age"), "3600");
        EXPECT_EQ(r.header("vary"), VARY);
        EXPECT_FALSE(r.header("access-control-expose-headers"));
        EXPECT_FALSE(r.header("access-control-allow-private-network"));
        expect_lower_case_names(r);
    }
    EXPECT_EQ(calls.jobs, 0);
}

// Without Origin there is no allow-origin, and without a request-headers header there is no
// allow-headers. Request header names are matched whatever their case, and asking for private
// network access gets it granted.
TEST_F(RoutingAndCors, PreflightWithoutOriginOrHeadersAndPrivateNetwork) {
    RawResponse bare =
        send(make_request("OPTIONS", "/x", {{"access-control-request-method", "GET"}}));
    EXPECT_EQ(bare.status, 200);
    EXPECT_FALSE(bare.header("access-control-allow-origin"));
    EXPECT_FALSE(bare.header("access-control-allow-headers"));

    RawResponse pna = send(make_request("OPTIONS", "/sign_pdf",
                                        {{"origin", "https://public.example"},
                                         {"access-control-request-method", "POST"},
                                         {"access-control-request-private-network", "true"}}));
    EXPECT_EQ(pna.header("access-control-allow-private-network"), "true");
}

// A syntactically valid but non-standard requested method gets 400 with a plain text body and only
// framing headers.
TEST_F(RoutingAndCors, PreflightForAnExtensionMethodIsRefusedBare) {
    RawResponse r = send(
        make_request("OPTIONS", "/sign_pdf",
                     {{"origin", "https://a.example"}, {"access-control-request-method", "FOO"}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Requested method is not allowed");
    // Only the framing headers: no content type, no vary, no cross-origin header.
    auto listed = r.names();
    std::set<std::string> names(listed.begin(), listed.end());
    EXPECT_EQ(names, (std::set<std::string>{"content-length", "date"}));
}

// A value that is not one method token (contains a space, is empty, or lists two) makes the
// OPTIONS an ordinary request, so it falls through to the 404.
TEST_F(RoutingAndCors, InvalidRequestMethodTokenIsNoPreflight) {
    for (std::string value : {"PO ST", "", "GET,POST"}) {
        RawResponse r =
            send(make_request("OPTIONS", "/sign_pdf", {{"access-control-request-method", value}}));
        EXPECT_EQ(r.status, 404) << value;
        EXPECT_EQ(r.header("vary"), VARY);
    }
}

// `access-control-expose-headers` names the answer's own headers: with an origin, content-type
// plus allow-origin; without one, content-type alone. A 404 with an origin exposes only
// allow-origin, and a 404 without one exposes nothing.
TEST_F(RoutingAndCors, ActualAnswersExposeTheirOwnHeaders) {
    RawResponse with_origin =
        send(make_request("GET", "/certificates", {{"origin", "http://o.example"}}));
    EXPECT_EQ(with_origin.header("access-control-allow-origin"), "http://o.example");
    EXPECT_EQ(split_list(*with_origin.header("access-control-expose-headers")),
              (std::set<std::string>{"content-type", "access-control-allow-origin"}));
    EXPECT_EQ(with_origin.header("access-control-allow-credentials"), "true");
    EXPECT_EQ(with_origin.header("vary"), VARY);

    RawResponse no_origin = send(make_request("GET", "/certificates"));
    EXPECT_FALSE(no_origin.header("access-control-allow-origin"));
    EXPECT_EQ(no_origin.header("access-control-expose-headers"), "content-type");
    EXPECT_EQ(no_origin.header("access-control-allow-credentials"), "true");
    EXPECT_EQ(no_origin.header("vary"), VARY);

    RawResponse not_found = send(make_request("GET", "/x", {{"origin", "null"}}));
    EXPECT_EQ(not_found.header("access-control-allow-origin"), "null");
    EXPECT_EQ(not_found.header("access-control-expose-headers"), "access-control-allow-origin");

    RawResponse bare_404 = send(make_request("GET", "/x"));
    EXPECT_FALSE(bare_404.header("access-control-expose-headers"));

    // Body-reading errors carry them too.
    RawResponse refused =
        send(make_request("POST", "/sign_bytes", {{"origin", "http://o.example"}}, "{}"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.header("access-control-allow-origin"), "http://o.example");
    EXPECT_EQ(refused.header("vary"), VARY);
}

// With origins listed, a page of any other origin gets a bare 403 and reaches no back end; a
// listed page and a local program (no Origin) are served as before.
TEST(AllowedOriginsPolicy, UnlistedOriginsAreRefusedBareBeforeAnyHandler) {
    Calls calls;
    http::ServerSettings settings = TestServer::default_settings();
    settings.allowed_origins = {
        [] { return std::string("1"); },
        [] { return std::vector<std::string>{"https://app.example.gov.br"}; }};
    TestServer server(recording_backend(calls), settings);
    auto send = [&](const std::string& request) { return exchange(server.port(), request); };
    const std::string body = R"({"serial":"01","frase":"x"})";

    const std::string refused_requests[] = {
        make_request("GET", "/certificates", {{"origin", "https://evil.example"}}),
        make_request("POST", "/sign_pdf",
                     {{"origin", "https://evil.example"}, {"content-type", "application/json"}},
                     body),
        make_request("OPTIONS", "/sign_pdf",
                     {{"origin", "https://app.example.gov.br:8443"},
                      {"access-control-request-method", "POST"}}),
        make_request("GET", "/nothing", {{"origin", "null"}}),
    };
    for (const auto& request : refused_requests) {
        RawResponse r = send(request);
        EXPECT_EQ(r.status, 403) << request;
        EXPECT_EQ(r.body, "");
        // Framing only: the POST's unread body also closes the connection.
        auto listed = r.names();
        std::set<std::string> names(listed.begin(), listed.end());
        // `connection` is dropped from the comparison because only the POST's answer carries it.
        names.erase("connection");
        EXPECT_EQ(names, (std::set<std::string>{"content-length", "date"})) << request;
    }
    // No refused request reached the backend.
    EXPECT_EQ(calls.jobs, 0);

    RawResponse listed = send(make_request(
        "POST", "/sign_bytes",
        {{"origin", "https://app.example.gov.br"}, {"content-type", "application/json"}}, body));
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.header("access-control-allow-origin"), "https://app.example.gov.br");
    RawResponse preflight = send(make_request(
        "OPTIONS", "/sign_pdf",
        {{"origin", "https://app.example.gov.br"}, {"access-control-request-method", "POST"}}));
    EXPECT_EQ(preflight.status, 200);
    // A request without Origin is served even with a list in place. The two jobs counted are this
    // GET and the listed POST.
    EXPECT_EQ(send(make_request("GET", "/certificates")).status, 200);
    EXPECT_EQ(calls.jobs, 2);
}

}  // namespace
}  // namespace agente::testing
