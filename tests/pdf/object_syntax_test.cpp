// How values are written: strings in the form their bytes call for, names with their escapes,
// numbers as loaded, references as "N G R".
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include "assinatura/pdf/object_syntax.hpp"

namespace {

// Writes the value into an empty string, so each expectation compares one value's whole written
// form.
std::string written(QPDFObjectHandle value) {
    std::string out;
    agente::write_direct_value(out, value);
    return out;
}

// The cases show that an empty string gives (). Printable text stays literal, escaping parentheses
// (balanced or not) and backslashes, and writing CR, LF and tab as \r \n \t. Bytes such as 00, ff
// or e7 turn the whole string into lowercase hex.
TEST(ObjectSyntax, StringsTakeTheFormTheirBytesCallFor) {
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"", "()"},
        {"Brasil", "(Brasil)"},
        {"a(b)c\\d", "(a\\(b\\)c\\\\d)"},
        {"unbalanced )(", "(unbalanced \\)\\()"},
        {"line\r\nbreak\t", "(line\\r\\nbreak\\t)"},
        {std::string("\x00\xff\x10", 3), "<00ff10>"},
        {std::string("\xfe\xff\x00\x41", 4), "<feff0041>"},
        {"A\xe7\xe3o", "<41e7e36f>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(written(QPDFObjectHandle::newString(c.bytes)), c.text);
    }
}

TEST(ObjectSyntax, LoadedValuesComeOutEquivalent) {
    const std::string body =
        "<< /Name#20With#23Hash /A#2FB /Real 1.50 /Neg -3 /Bool true /Null null "
        "/Arr [1 (x) <00ff> [] << >> 5 0 R] /Nested << /K /V >> >>";
    const std::string pdf = "%PDF-1.7\n1 0 obj\n" + body +
                            "\nendobj\n5 0 obj\n1\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
    QPDF q;
    // The file has no cross-reference section, so qpdf recovers its objects by scanning and warns;
    // those warnings are silenced.
    q.setSuppressWarnings(true);
    q.processMemoryFile("t", pdf.data(), pdf.size());
    // #2F in a name comes back as lowercase #2f, 1.50 keeps its trailing zero, and 5 0 R stays a
    // reference instead of being resolved.
    EXPECT_EQ(written(q.getObject(1, 0)),
              "<< /Arr [1 (x) <00ff> [] << >> 5 0 R] /Bool true /Name#20With#23Hash /A#2fB "
              "/Neg -3 /Nested << /K /V >> /Real 1.50 >>");
}

}  // namespace
