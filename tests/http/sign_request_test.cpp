/*
 * Unit tests for `read_sign_request`, which turns a request body into a serial, a content string,
 * and optionally a signature format and a stamp, or else an error text. A body is accepted as an
 * object with `serial` and `frase`, or as an array of exactly two strings. Unknown members are
 * skipped whatever they hold. `formato` and `carimbo` are read only when
 * `RequestMembers::with_signature_format` is passed. Refusals are checked by the beginning of
 * their message, and one test checks that deep nesting is bounded by `JSON_MAX_DEPTH`.
 */
#include <gtest/gtest.h>

#include <optional>

#include "http/sign_request.hpp"

namespace agente::http {
namespace {

TEST(SignRequestParse, AcceptsObjectAndTwoStringArray) {
    struct Case {
        std::string body;
        std::string serial;
        std::string frase;
    };
    const Case cases[] = {
        {R"({"serial":"0A1B","frase":"olá"})", "0A1B", "olá"},
        {R"(  {"frase":"f","serial":"s"} )"
         "\n",
         "s", "f"},
        {R"(["s","f"])", "s", "f"},
        // Other members are ignored whatever they hold, including nested serial/frase keys.
        {R"({"x":{"serial":1,"frase":[1,2]},"serial":"s","y":[{"frase":null}],"frase":"f","z":1.5})",
         "s", "f"},
        {R"({"serial":"a\"b\\c\u00e9\n","frase":""})", "a\"b\\c\xc3\xa9\n", ""},
        {R"({"frase":"a\/b\"c","serial":"s"})", "s", "a/b\"c"},  // an escaped frase is copied
        {R"(["s","JVBE+/8="])", "s", "JVBE+/8="},
    };
    for (const auto& c : cases) {
        // The body is handed over as a fresh string, because the parser takes it by value and may
        // keep its buffer.
        auto parsed = read_sign_request(std::string(c.body));
        // gtest evaluates the streamed message only when the assertion fails, so `error()` is read
        // only for a failed parse.
        ASSERT_TRUE(parsed) << c.body << " -> " << parsed.error();
        EXPECT_EQ(parsed->serial, c.serial);
        EXPECT_EQ(parsed->content, c.frase);
    }
}

TEST(SignRequestParse, LongStringsArriveWhole) {
    std::string frase(1'000'000, 'A');
    std::string body = R"({"serial":"s","frase":")" + frase + "\"}";
    // The pointer is taken before the move. A string this long keeps its heap buffer across the
    // move, so an equal pointer means the content is a view into the body.
    const char* buffer = body.data();
    auto taken = read_sign_request(std::move(body));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->content, frase);
    EXPECT_EQ(taken->content.data(), buffer);  // the body's own buffer, not a copy

    // A single escape forces the content to be rebuilt, so the result is compared by value only.
    std::string escaped = R"({"serial":"s","frase":"\/)" + frase + "\"}";
    auto copied = read_sign_request(std::move(escaped));
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->content, "/" + frase);
}

TEST(SignRequestParse, RefusalsNameTheProblem) {
    struct Case {
        std::string body;
        std::string begins;
    };
    // An empty `begins` only requires some non-empty message. It is used for syntax errors, empty
    // input and invalid UTF-8, whose exact texts are not fixed here.
    const Case cases[] = {
        {R"({"serial":"s"})", "missing field `frase`"},
        {R"({"frase":"f"})", "missing field `serial`"},
        {R"({"serial":"s","serial":"t","frase":"f"})", "duplicate field `serial`"},
        {R"({"serial":"s","frase":"f","frase":"g"})", "duplicate field `frase`"},
        {R"({"serial":1,"frase":"f"})", "invalid type: integer, expected a string"},
        {R"({"serial":"s","frase":null})", "invalid type: null, expected a string"},
        {R"({"serial":"s","frase":{"a":1}})", "invalid type: map, expected a string"},
        {R"({"serial":"s","frase":["a"]})", "invalid type: sequence, expected a string"},
        {R"(["s"])", "invalid length 1, expected an array of two strings"},
        {R"([])", "invalid length 0, expected an array of two strings"},
        {R"(["s","f","g"])", "invalid length"},
        {R"(["s",2])", "invalid type: integer, expected a string"},
        {R"("s")", "invalid type: string, expected struct SignRequest"},
        {R"(true)", "invalid type: boolean, expected struct SignRequest"},
        {R"({"serial":"s","frase":"f"} {})", "trailing characters"},
        {R"({"serial":"s","frase":"f"}x)", "trailing characters"},
        {R"({"serial":"s","frase":"f",})", ""},
        {R"({"serial":"s" "frase":"f"})", ""},
        {"", ""},
        {"\"\xff\"", ""},  // invalid UTF-8
    };
    for (const auto& c : cases) {
        auto parsed = read_sign_request(std::string(c.body));
        ASSERT_FALSE(parsed) << c.body;
        EXPECT_FALSE(parsed.error().empty()) << c.body;
        EXPECT_TRUE(parsed.error().starts_with(c.begins)) << c.body << " -> " << parsed.error();
    }
}

// `formato` is a member of /sign_pdf's request only; the other routes ignore it like any other.
TEST(SignRequestParse, FormatIsReadWhereAskedFor) {
    struct Case {
        std::string body;
        std::optional<std::string> format;  // std::nullopt: absent
        std::string refused;                // the description's beginning when refused
    };
    const Case with_format[] = {
        {R"({"serial":"s","frase":"f","formato":"pades"})", "pades", ""},
        {R"({"formato":"pades-icp-brasil","serial":"s","frase":"f"})", "pades-icp-brasil", ""},
        {R"({"serial":"s","frase":"f","formato":"x\u00e9"})", "x\xc3\xa9", ""},
        {R"({"serial":"s","frase":"f"})", std::nullopt, ""},
        {R"(["s","f"])", std::nullopt, ""},
        {R"({"serial":"s","frase":"f","x":{"formato":1}})", std::nullopt, ""},
        {R"({"serial":"s","frase":"f","formato":1})", std::nullopt,
         "invalid type: integer, expected a string"},
        {R"({"serial":"s","frase":"f","formato":null})", std::nullopt,
         "invalid type: null, expected a string"},
        {R"({"serial":"s","frase":"f","formato":["pades"]})", std::nullopt,
         "invalid type: sequence, expected a string"},
        {R"({"serial":"s","formato":"a","frase":"f","formato":"b"})", std::nullopt,
         "duplicate field `formato`"},
    };
    for (const auto& c : with_format) {
        auto parsed = read_sign_request(std::string(c.body), RequestMembers::with_signature_format);
        if (!c.refused.empty()) {
            ASSERT_FALSE(parsed) << c.body;
            EXPECT_TRUE(parsed.error().starts_with(c.refused)) << parsed.error();
            continue;
        }
        ASSERT_TRUE(parsed) << c.body << " -> " << parsed.error();
        EXPECT_EQ(parsed->signature_format, c.format) << c.body;
        EXPECT_EQ(parsed->content, "f");
    }
    // Without the flag, `formato` is an ordinary unknown member: even `1` is accepted and no
    // format is set.
    for (const char* body : {R"({"serial":"s","frase":"f","formato":1})",
                             R"({"serial":"s","frase":"f","formato":"pades"})"}) {
        auto parsed = read_sign_request(body);
        ASSERT_TRUE(parsed) << body;
        EXPECT_FALSE(parsed->signature_format) << body;
    }
}

// `carimbo`: true or an object of page and box; false or null mean no stamp; every other shape is
// kept as a stamp that is not well formed (refused with its own text), never a JSON error.
TEST(SignRequestParse, StampShapesAreReadOrMarkedNotWellFormed) {
    struct Case {
        std::string member;  // after "carimbo":
        std::optional<StampRequest> stamp;
    };
    // Only `well_formed` is checked for refused shapes, so the page and box given in `bad` are
    // never compared.
    const StampRequest bad{-1, std::nullopt, false};
    // Not well formed cases include a fractional or string page, an integer at the top of the
    // 64-bit unsigned range, a box of any length but four or with non-number items, and an unknown
    // member such as `cor`.
    const Case cases[] = {
        {"true", StampRequest{}},
        {"false", std::nullopt},
        {"null", std::nullopt},
        {"{}", StampRequest{}},
        {R"({"pagina":2})", StampRequest{2, std::nullopt, true}},
        {R"({"pagina":-1,"retangulo":[10,20.5,180,60]})",
         StampRequest{-1, std::array{10.0, 20.5, 180.0, 60.0}, true}},
        {R"({"retangulo":[0,0,0,0],"pagina":0})",
         StampRequest{0, std::array{0.0, 0.0, 0.0, 0.0}, true}},
        {"1", bad},
        {R"("sim")", bad},
        {"[1]", bad},
        {R"({"pagina":1.5})", bad},
        {R"({"pagina":"1"})", bad},
        {R"({"pagina":18446744073709551615})", bad},
        {R"({"retangulo":[1,2,3]})", bad},
        {R"({"retangulo":[1,2,3,4,5]})", bad},
        {R"({"retangulo":[1,2,"3",4]})", bad},
        {R"({"retangulo":[1,2,[3],4]})", bad},
        {R"({"retangulo":{"x":1}})", bad},
        {R"({"pagina":1,"cor":"azul"})", bad},
        {R"({"pagina":{"n":1}})", bad},
    };
    for (const auto& c : cases) {
        // `carimbo` sits between `serial` and `frase`, so reaching "f" shows parsing goes on past
        // every stamp shape.
        const std::string body = R"({"serial":"s","carimbo":)" + c.member + R"(,"frase":"f"})";
        auto parsed = read_sign_request(std::string(body), RequestMembers::with_signature_format);
        ASSERT_TRUE(parsed) << body << " -> " << parsed.error();
        EXPECT_EQ(parsed->content, "f") << body;
        ASSERT_EQ(parsed->stamp.has_value(), c.stamp.has_value()) << body;
        if (!c.stamp) continue;
        EXPECT_EQ(parsed->stamp->well_formed, c.stamp->well_formed) << body;
        if (!c.stamp->well_formed) continue;
        EXPECT_EQ(parsed->stamp->page, c.stamp->page) << body;
        EXPECT_EQ(parsed->stamp->box, c.stamp->box) << body;
    }
    // A second `carimbo` is a shape no stamp has; other routes ignore the member.
    auto twice = read_sign_request(R"({"serial":"s","frase":"f","carimbo":true,"carimbo":true})",
                                   RequestMembers::with_signature_format);
    ASSERT_TRUE(twice);
    EXPECT_FALSE(twice->stamp->well_formed);
    auto elsewhere = read_sign_request(R"({"serial":"s","frase":"f","carimbo":true})");
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(elsewhere->stamp);
}

TEST(SignRequestParse, DeepNestingIsRefusedNotRecursed) {
    // Both one level over the bound and 100,000 levels are refused, though the nesting sits in a
    // member that would otherwise be skipped. Ten levels are accepted.
    for (std::size_t depth : {JSON_MAX_DEPTH + 1, std::size_t{100'000}}) {
        std::string body = R"({"serial":"s","frase":"f","x":)" + std::string(depth, '[') +
                           std::string(depth, ']') + "}";
        EXPECT_FALSE(read_sign_request(std::move(body))) << depth;
    }
    std::string shallow =
        R"({"serial":"s","frase":"f","x":)" + std::string(10, '[') + std::string(10, ']') + "}";
    EXPECT_TRUE(read_sign_request(std::move(shallow)));
}

}  // namespace
}  // namespace agente::http
