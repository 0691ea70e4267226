// The pieces of the consent that are pure text: Assuan lines and the sites file.
#include <gtest/gtest.h>

#include "assinatura/consent/sites_file.hpp"
#include "ui/assuan.hpp"

namespace {

using agente::SiteDecision;
namespace assuan = agente::ui::assuan;

// Each pair must round-trip. CR, LF, tab, DEL and '%' become %xx in lowercase hex, and non-ASCII
// UTF-8 bytes pass unchanged.
TEST(Assuan, RequestParametersStayOnOneLine) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"https://portal.example", "https://portal.example"},
             {"linha\nnova\r", "linha%0anova%0d"},
             {"100% certo", "100%25 certo"},
             {"tab\there\x7f", "tab%09here%7f"},
             {"João", "João"},  // UTF-8 passes as is
         }) {
        EXPECT_EQ(assuan::escape(c.text), c.escaped) << c.text;
        EXPECT_EQ(assuan::unescape(c.escaped), c.text) << c.text;
    }
    // Malformed escapes are kept as literal text, not rejected.
    EXPECT_EQ(assuan::unescape("%4"), "%4");      // cut short
    EXPECT_EQ(assuan::unescape("%zz1"), "%zz1");  // not hexadecimal
    // The parameter follows one space and is escaped, and every request ends with a newline. An
    // empty parameter drops the space.
    EXPECT_EQ(assuan::request("SETDESC", "a\nb"), "SETDESC a%0ab\n");
    EXPECT_EQ(assuan::request("CONFIRM", ""), "CONFIRM\n");
}

// The reply kind is set by the first word. An ERR puts its number in code and keeps the whole
// rest, number included, as text. D data stays escaped. Status lines, comments and words merely
// starting with OK are other, with a zero code and empty text.
TEST(Assuan, Replies) {
    using Kind = assuan::Reply::Kind;
    struct Case {
        std::string line;
        Kind kind;
        std::uint32_t code;
        std::string text;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"OK", Kind::ok, 0, ""},
             {"OK Pleased to meet you", Kind::ok, 0, "Pleased to meet you"},
             {"ERR 83886179 Operation cancelled <Pinentry>", Kind::error, assuan::CANCELLED,
              "83886179 Operation cancelled <Pinentry>"},
             {"ERR 83886194 Not confirmed", Kind::error, assuan::NOT_CONFIRMED,
              "83886194 Not confirmed"},
             {"D 12%2534", Kind::data, 0, "12%2534"},
             {"S PASSWORD_FROM_CACHE", Kind::other, 0, ""},
             {"# comment", Kind::other, 0, ""},
             {"OKAY", Kind::other, 0, ""},
         }) {
        auto reply = assuan::parse_reply(c.line);
        EXPECT_EQ(reply.kind, c.kind) << c.line;
        EXPECT_EQ(reply.code, c.code) << c.line;
        EXPECT_EQ(reply.text, c.text) << c.line;
    }
}

// Each decision is written as one line: origin, permitido or bloqueado, then the stamp. Parsing
// that output must give back the same list.
TEST(SitesFile, ParsesWhatItFormatsAndSkipsTheRest) {
    const std::vector<SiteDecision> decisions = {
        {"https://portal.example", true, "2026-12-17T10:00:00Z"},
        {"http://localhost:8080", false, "2026-12-17T11:00:00Z"},
    };
    EXPECT_EQ(agente::parse_sites(agente::format_sites(decisions)), decisions);
    EXPECT_EQ(agente::format_sites(decisions),
              "https://portal.example permitido 2026-12-17T10:00:00Z\n"
              "http://localhost:8080 bloqueado 2026-12-17T11:00:00Z\n");

    // Origins are normalized before comparing, so the uppercase :443 line and the later lowercase
    // line are one site. The later line replaces the earlier line's decision and stamp, and the
    // trailing CR is dropped.
    const auto parsed = agente::parse_sites(
        "# comentário\n"
        "HTTPS://Portal.Example:443 bloqueado 2026-01-01T00:00:00Z\n"
        "null permitido\n"                                           // not an origin
        "https://outro.example talvez\n"                             // not a decision
        "https://portal.example permitido 2026-02-02T00:00:00Z\r\n"  // the last line wins
        "https://semdata.example permitido");
    // A line without a stamp is still kept, with empty stamp text.
    const std::vector<SiteDecision> expected = {
        {"https://portal.example", true, "2026-02-02T00:00:00Z"},
        {"https://semdata.example", true, ""},
    };
    EXPECT_EQ(parsed, expected);
}

}  // namespace
