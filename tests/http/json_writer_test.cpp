#include <gtest/gtest.h>

#include "http/json_writer.hpp"

namespace agente::http {
namespace {

TEST(JsonWriter, EscapesExactlyTheListedCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x0b\x1b", R"("\u000b\u001b")"},       // lower-case hexadecimal
        {"a/b\x7f", "\"a/b\x7f\""},              // solidus and DEL as they are
        {"não está çà €", "\"não está çà €\""},  // raw UTF-8, no \u escapes
    };
    for (const auto& c : cases) EXPECT_EQ(json::string_value(c.in), c.out) << c.in;
}

TEST(JsonWriter, ObjectsAreCompactWithMembersInWireOrder) {
    EXPECT_EQ(json::error_object("falhou"), R"({"erro":"falhou"})");
    EXPECT_EQ(json::signature_object({"AAA=", "BBB="}),
              R"({"assinatura":"AAA=","certificado":"BBB="})");
    EXPECT_EQ(json::signed_pdf_object("JVBE"), R"({"pdf_assinado":"JVBE"})");
    EXPECT_EQ(json::certificate_array({}), "[]");
    EXPECT_EQ(json::certificate_array({{"N", "D", "V", "B", "S"}, {"n\"2", "", "", "", ""}}),
              R"([{"nome":"N","documento":"D","validade":"V","base64":"B","serial":"S"},)"
              R"({"nome":"n\"2","documento":"","validade":"","base64":"","serial":""}])");
}

// The signed PDF's answer is made in the Base64 text's own buffer when it has the room, and is
// the same object either way.
TEST(JsonWriter, SignedPdfObjectReusesTheTextsBufferWhenItHasTheRoom) {
    struct Case {
        std::string name;
        std::string text;
        std::size_t room;  // capacity asked for beyond the text
        bool reused;
    };
    const std::string base64(3000, 'A');
    const Case cases[] = {
        {"Base64 with room", base64 + "+/8=", 64, true},
        {"Base64 without room", base64, 0, false},
        {"needs escaping", base64 + "a\"b\\c\n\x7f", 64, false},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        text.reserve(text.size() + c.room);
        const char* buffer = text.data();
        std::string object = json::signed_pdf_object_reusing(std::move(text));
        EXPECT_EQ(object, json::signed_pdf_object(c.text)) << c.name;
        EXPECT_EQ(object.data() == buffer, c.reused) << c.name;
    }
}

}  // namespace
}  // namespace agente::http
