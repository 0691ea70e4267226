// The site decision as HTTP sees it: asked before the operation, only for a page's request to a
// route that touches the store or a token; a refusal is 403 in the route's own shape, with the
// cross-origin headers.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "raw_client.hpp"
#include "test_server.hpp"

namespace agente::testing {
namespace {

// Shared by the test and the server's worker threads. Both lambdas lock `mutex` before touching
// `accesses` or `known_calls`, and the test locks it before reading them.
struct Asked {
    std::mutex mutex;
    std::vector<SiteAccess> accesses;
    int known_calls = 0;
};

// `known` is returned by every `known_site_decision` call, and `std::nullopt` leads to
// `confirm_site_access`, which records the access and returns `decision`. The lambdas capture
// `asked` by reference, so it is declared before the server in each test.
http::Backend deciding_backend(Calls& calls, Asked& asked, std::optional<Result<void>> known,
                               Result<void> decision) {
    http::Backend backend = recording_backend(calls);
    backend.known_site_decision = [&asked, known](const SiteAccess&) {
        std::lock_guard lock(asked.mutex);
        ++asked.known_calls;
        return known;
    };
    backend.confirm_site_access = [&asked, decision](const SiteAccess& access) {
        std::lock_guard lock(asked.mutex);
        asked.accesses.push_back(access);
        return decision;
    };
    return backend;
}

// Mixed case and a port, to check that the origin reaches the decision exactly as sent.
const std::string PAGE = "https://Portal.Example:8443";
const std::string BODY = R"({"serial":"0A1B","frase":"x"})";

// Sends Origin by default, and passing `{}` gives a request from a local program. A POST gets a
// JSON content type and `BODY`, whose serial "0A1B" must show up in the recorded access.
std::string page_request(const std::string& method, const std::string& target,
                         std::vector<std::pair<std::string, std::string>> headers = {
                             {"origin", PAGE}}) {
    if (method == "POST") headers.emplace_back("content-type", "application/json");
    return make_request(method, target, headers,
                        method == "POST" ? std::optional<std::string_view>(BODY) : std::nullopt);
}

TEST(SiteGate, RefusalComesBeforeTheOperationInTheRoutesShape) {
    Calls calls;
    Asked asked;
    TestServer server(
        deciding_backend(calls, asked, std::nullopt, fail("Acesso negado pelo usuário")));
    struct Case {
        std::string method, target, body;
        SiteAccess::Purpose purpose;
    };
    // The refusal text comes in each route's own shape: a bare JSON string for /certificates and
    // /sign_challenge, an object with `erro` for /sign_bytes and /sign_pdf.
    const Case cases[] = {
        {"GET", "/certificates", R"("Acesso negado pelo usuário")",
         SiteAccess::Purpose::list_certificates},
        {"POST", "/sign_challenge", R"("Acesso negado pelo usuário")", SiteAccess::Purpose::sign},
        {"POST", "/sign_bytes", R"({"erro":"Acesso negado pelo usuário"})",
         SiteAccess::Purpose::sign},
        {"POST", "/sign_pdf", R"({"erro":"Acesso negado pelo usuário"})",
         SiteAccess::Purpose::sign},
    };
    for (const Case& c : cases) {
        RawResponse r = exchange(server.port(), page_request(c.method, c.target));
        EXPECT_EQ(r.status, 403) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        EXPECT_EQ(r.header("access-control-allow-origin"), PAGE) << c.target;
        std::lock_guard lock(asked.mutex);
        ASSERT_FALSE(asked.accesses.empty());
        // The origin exactly as sent, and what the page asks for.
        EXPECT_EQ(asked.accesses.back().origin, PAGE);
        EXPECT_EQ(asked.accesses.back().purpose, c.purpose) << c.target;
        if (c.purpose == SiteAccess::Purpose::sign) EXPECT_EQ(asked.accesses.back().serial, "0A1B");
    }
    EXPECT_EQ(calls.jobs, 0);  // no operation ran for a refused page
    // Exactly one question per request: four routes, four recorded accesses.
    EXPECT_EQ(asked.accesses.size(), 4u);
}

// No Origin, a preflight, or an unknown route never reaches either decision callable.
TEST(SiteGate, LocalProgramsPreflightsAndUnknownRoutesAreNeverAsked) {
    Calls calls;
    Asked asked;
    TestServer server(
        deciding_backend(calls, asked, std::nullopt, fail("Acesso negado pelo usuário")));
    EXPECT_EQ(exchange(server.port(), page_request("GET", "/certificates", {})).status, 200);
    EXPECT_EQ(exchange(server.port(), page_request("POST", "/sign_bytes", {})).status, 200);
    EXPECT_EQ(exchange(server.port(),
                       page_request("OPTIONS", "/sign_bytes",
                                    {{"origin", PAGE}, {"access-control-request-method", "POST"}}))
                  .status,
              200);
    EXPECT_EQ(exchange(server.port(), page_request("GET", "/nada")).status, 404);
    std::lock_guard lock(asked.mutex);
    EXPECT_TRUE(asked.accesses.empty());
    EXPECT_EQ(asked.known_calls, 0);
}

// A decision known at once (remembered, listed, consent off) needs no job.
TEST(SiteGate, KnownDecisionSkipsTheQuestion) {
    Calls calls;
    Asked asked;
    // `fail("nunca")` would refuse if `confirm_site_access` were ever called, so the 200 shows the
    // known decision was used instead.
    TestServer allowing(deciding_backend(calls, asked, Result<void>{}, fail("nunca")));
    EXPECT_EQ(exchange(allowing.port(), page_request("POST", "/sign_challenge")).status, 200);
    Calls refused_calls;
    TestServer refusing(deciding_backend(
        refused_calls, asked, Result<void>(fail("Acesso negado pelo usuário")), fail("nunca")));
    RawResponse r = exchange(refusing.port(), page_request("POST", "/sign_pdf"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"erro":"Acesso negado pelo usuário"})");
    EXPECT_EQ(refused_calls.jobs, 0);
    std::lock_guard lock(asked.mutex);
    EXPECT_TRUE(asked.accesses.empty());
    // Both servers share `asked`, and each consulted `known_site_decision` once.
    EXPECT_EQ(asked.known_calls, 2);
}

}  // namespace
}  // namespace agente::testing
