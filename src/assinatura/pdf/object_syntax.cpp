/*
 * Turns qpdf object values into PDF syntax appended to a caller's string. `write_value` writes an
 * indirect object as its reference and hands anything else to `write_direct_value`. That function
 * switches on the type code and recurses through arrays and dictionaries via `write_value`, so
 * nested indirect objects stay references and are never inlined. Names get '#' escapes for every
 * byte outside the regular set, and each string is written literal or hexadecimal according to its
 * bytes.
 */
#include "assinatura/pdf/object_syntax.hpp"

#include "utils/text.hpp"

namespace agente {
namespace {

// Regular means printable ASCII other than the delimiters and '#', which would itself start an
// escape. Space, controls and bytes above 0x7e are escaped through `append_hex_byte` after a '#'.
bool is_regular_name_char(unsigned char c) {
    if (c < 0x21 || c > 0x7e || c == '#') return false;
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '[':
        case ']':
        case '{':
        case '}':
        case '/':
        case '%':
            return false;
        default:
            return true;
    }
}

// The controls accepted are exactly the ones `write_literal_string` has escapes for. Any other
// byte (NUL, DEL, bytes above 0x7e) sends the whole string to hexadecimal form.
bool fits_literal(std::string_view bytes) {
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c <= 0x7e) continue;
        if (c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') continue;
        return false;
    }
    return true;
}

}  // namespace

void write_name(std::string& out, std::string_view name) {
    out += '/';
    for (unsigned char c : name) {
        if (is_regular_name_char(c)) {
            out += static_cast<char>(c);
        } else {
            out += '#';
            append_hex_byte(out, c);
        }
    }
}

// Backslash and both parentheses are escaped, so a string with unbalanced parentheses still reads
// back as one token.
void write_literal_string(std::string& out, std::string_view bytes) {
    out += '(';
    for (char c : bytes) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '(':
                out += "\\(";
                break;
            case ')':
                out += "\\)";
                break;
            // Line breaks are escaped: a raw CR would be read back as LF, and strings stay on
            // one line.
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                out += c;
        }
    }
    out += ')';
}

void write_hex_string(std::string& out, std::string_view bytes) {
    out += '<';
    for (unsigned char c : bytes) {
        append_hex_byte(out, c);
    }
    out += '>';
}

void write_string(std::string& out, std::string_view bytes) {
    if (fits_literal(bytes))
        write_literal_string(out, bytes);
    else
        write_hex_string(out, bytes);
}

std::string reference_text(int number, int generation) {
    return std::to_string(number) + " " + std::to_string(generation) + " R";
}

std::string reference_text(QPDFObjGen object) {
    return reference_text(object.getObj(), object.getGen());
}

void write_value(std::string& out, QPDFObjectHandle value) {
    if (value.isIndirect()) {
        out += reference_text(value.getObjGen());
        return;
    }
    write_direct_value(out, value);
}

void write_direct_value(std::string& out, QPDFObjectHandle value) {
    switch (value.getTypeCode()) {
        case ::ot_boolean:
            out += value.getBoolValue() ? "true" : "false";
            break;
        case ::ot_integer:
            out += std::to_string(value.getIntValue());
            break;
        case ::ot_real:
            // qpdf keeps a real as its text, so the digits are copied unchanged rather than
            // reformatted.
            out += value.getRealValue();
            break;
        case ::ot_name:
            // getName() is the decoded name with its leading '/'.
            write_name(out, std::string_view(value.getName()).substr(1));
            break;
        case ::ot_string:
            write_string(out, value.getStringValue());
            break;
        case ::ot_array: {
            out += '[';
            bool first = true;
            // Each item goes through `write_value`, so an indirect item becomes "N G R" and only
            // direct items are expanded here.
            for (QPDFObjectHandle& item : value.getArrayAsVector()) {
                if (!first) out += ' ';
                first = false;
                write_value(out, item);
            }
            out += ']';
            break;
        }
        case ::ot_dictionary:
        case ::ot_stream: {
            // For a stream only its dictionary is written; the data and the stream keywords are
            // left to the file's writer.
            QPDFObjectHandle dict = value.isStream() ? value.getDict() : value;
            out += "<<";
            for (auto& [key, item] : dict.ditems()) {
                // A null entry is the same as an absent one.
                if (!item.isIndirect() && item.isNull()) continue;
                out += ' ';
                write_name(out, std::string_view(key).substr(1));
                out += ' ';
                write_value(out, item);
            }
            out += " >>";
            break;
        }
        // Operators and inline images occur only in content streams, and qpdf's own unparse gives
        // their text.
        case ::ot_operator:
        case ::ot_inlineimage:
            out += value.unparse();
            break;
        default:
            // null, and the placeholders qpdf uses for objects that do not exist.
            out += "null";
            break;
    }
}

}  // namespace agente
