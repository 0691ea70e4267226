/*
 * Tests origin normalization and the AllowedOrigins policy. FakeSource gives the policy an
 * OriginSource whose stamp and lines callbacks read fields the tests change between calls. This
 * shows how the list is applied: no lines allow every origin, and lines with no valid origin allow
 * only requests without one. It also shows that lines are read again only when the stamp changes,
 * and that the stamp is checked at most once per interval.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/allowed_origins.hpp"

namespace agente::http {
namespace {

// Scheme and host are lowercased, and a trailing slash, the default port (443 for https, 80 for
// http) and leading zeros in the port are dropped. Paths, user info, empty or out-of-range ports,
// signs, spaces and a missing scheme give nullopt.
TEST(AllowedOrigins, OriginsCompareInTheFormBrowsersSend) {
    struct Case {
        std::string text;
        std::optional<std::string> normalized;
    };
    const Case cases[] = {
        {"https://app.example.gov.br", "https://app.example.gov.br"},
        {"HTTPS://App.Example.gov.br/", "https://app.example.gov.br"},
        {"https://app.example.gov.br:443", "https://app.example.gov.br"},
        {"http://localhost:80", "http://localhost"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"https://app.example.gov.br:0443", "https://app.example.gov.br"},
        {"https://app.example.gov.br:8443", "https://app.example.gov.br:8443"},
        {"http://[::1]:3000", "http://[::1]:3000"},
        {"http://[::1]", "http://[::1]"},
        {"null", std::nullopt},
        {"app.example.gov.br", std::nullopt},
        {"https://", std::nullopt},
        {"https://app.example.gov.br/path", std::nullopt},
        {"https://user@app.example.gov.br", std::nullopt},
        {"https://app.example.gov.br:", std::nullopt},
        {"https://app.example.gov.br:65536", std::nullopt},
        {"https://app.example.gov.br:+1", std::nullopt},
        {"https://app example", std::nullopt},
        {"1https://app", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_origin(c.text), c.normalized) << c.text;
}

// A source whose lines and stamp the test changes, counting its reads.
struct FakeSource {
    std::vector<std::string> lines;
    std::string stamp = "1";
    int reads = 0;
    // Both lambdas capture this, so the FakeSource must outlive every policy built from it.
    // Changes to its fields are seen on the next call.
    OriginSource source() {
        return {[this] { return stamp; },
                [this] {
                    ++reads;
                    return lines;
                }};
    }
};

TEST(AllowedOrigins, ListedOriginsOnlyOnceAnyLineIsPresent) {
    FakeSource file;
    AllowedOrigins open(file.source());
    // With no lines, the policy is open to every origin.
    EXPECT_TRUE(open.allows("https://anything.example"));
    EXPECT_TRUE(open.allows(std::nullopt));

    file.lines = {"https://app.example.gov.br", "http://localhost:8080"};
    AllowedOrigins listed(file.source());
    EXPECT_TRUE(listed.allows("https://app.example.gov.br"));
    EXPECT_TRUE(listed.allows("https://app.example.gov.br:443"));
    EXPECT_TRUE(listed.allows("http://localhost:8080"));
    EXPECT_TRUE(listed.allows(std::nullopt));  // a local program, not a page
    // Matching is exact after normalization: another scheme, port or suffix host, or the text
    // "null", is refused.
    for (const char* other :
         {"http://app.example.gov.br", "https://app.example.gov.br:8443",
          "https://app.example.gov.br.evil.example", "http://localhost", "null", ""})
        EXPECT_FALSE(listed.allows(std::string_view(other))) << other;

    // Lines none of which is an origin allow nothing rather than everything.
    file.lines = {"app.example.gov.br"};
    AllowedOrigins unreadable(file.source());
    EXPECT_FALSE(unreadable.allows("https://app.example.gov.br"));
    EXPECT_TRUE(unreadable.allows(std::nullopt));
}

TEST(AllowedOrigins, ReadsAgainOnlyWhenTheStampChanges) {
    FakeSource file;
    file.lines = {"https://a.example"};
    // With a zero interval the stamp is checked on every call. reads counts only calls to the
    // lines callback, and construction makes the first one.
    AllowedOrigins policy(file.source(), std::chrono::milliseconds(0));
    EXPECT_EQ(file.reads, 1);
    EXPECT_TRUE(policy.allows("https://a.example"));
    EXPECT_FALSE(policy.allows("https://b.example"));
    EXPECT_EQ(file.reads, 1);

    file.lines = {"https://b.example"};
    file.stamp = "2";
    EXPECT_TRUE(policy.allows("https://b.example"));
    EXPECT_FALSE(policy.allows("https://a.example"));
    EXPECT_EQ(file.reads, 2);

    file.lines.clear();
    file.stamp = "";  // the file is gone: open again
    // The changed stamp forces a read, and with no lines the policy is open again, as in the first
    // test.
    EXPECT_TRUE(policy.allows("https://a.example"));
}

TEST(AllowedOrigins, TheStampIsLookedAtAtMostOncePerInterval) {
    FakeSource file;
    int stamps = 0;
    OriginSource counted = file.source();
    counted.stamp = [&] {
        ++stamps;
        return file.stamp;
    };
    // Within the hour, none of the 100 calls checks the stamp again.
    AllowedOrigins policy(counted, std::chrono::hours(1));
    for (int i = 0; i < 100; ++i) policy.allows("https://a.example");
    EXPECT_EQ(stamps, 1);  // the read at construction only
}

}  // namespace
}  // namespace agente::http
