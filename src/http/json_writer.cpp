/*
 * Writes the agent's JSON answers by hand into std::string. append_string quotes and escapes one
 * text, append_member adds a "name":"value" pair, and each object or array function chains them
 * with literal braces and commas. signed_pdf_object_reusing wraps a Base64 document in its own
 * buffer when it can, else falls back to the copying signed_pdf_object.
 */
#include "http/json_writer.hpp"

#include <algorithm>

#include "utils/text.hpp"

namespace agente::http::json {

void append_string(std::string& out, std::string_view text) {
    // Reserves for the unescaped case only; each escape adds one to five more bytes and may grow
    // the buffer.
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    append_hex_byte(out, u);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string string_value(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

namespace {

void append_member(std::string& out, std::string_view name, std::string_view value) {
    append_string(out, name);
    out.push_back(':');
    append_string(out, value);
}

}  // namespace

std::string error_object(std::string_view text) {
    std::string out = "{";
    append_member(out, "erro", text);
    out.push_back('}');
    return out;
}

std::string signature_object(const StoreSignature& signature) {
    std::string out = "{";
    append_member(out, "assinatura", signature.assinatura);
    out.push_back(',');
    append_member(out, "certificado", signature.certificado);
    out.push_back('}');
    return out;
}

std::string signed_pdf_object(std::string_view signed_pdf) {
    std::string out;
    // The whole object at once: a growing buffer would briefly hold the document twice more.
    out.reserve(signed_pdf.size() + 20);
    out.push_back('{');
    append_member(out, "pdf_assinado", signed_pdf);
    out.push_back('}');
    return out;
}

std::string signed_pdf_object_reusing(std::string&& signed_pdf) {
    constexpr std::string_view head = R"({"pdf_assinado":")";
    constexpr std::string_view tail = R"("})";
    const bool plain = std::ranges::all_of(signed_pdf, [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
    });
    // Either failed condition takes the copying writer; with room, insert shifts the text right by
    // head's 17 bytes and append adds tail's 2, neither reallocating.
    if (!plain || signed_pdf.capacity() < signed_pdf.size() + head.size() + tail.size())
        return signed_pdf_object(std::string_view(signed_pdf));
    signed_pdf.insert(0, head);
    signed_pdf.append(tail);
    return std::move(signed_pdf);
}

std::string certificate_array(const std::vector<CertificateInfo>& certificates) {
    std::string out = "[";
    for (const auto& c : certificates) {
        // A size above one means an object already follows the opening bracket, so a comma
        // separates the next one.
        if (out.size() > 1) out.push_back(',');
        out.push_back('{');
        append_member(out, "nome", c.nome);
        out.push_back(',');
        append_member(out, "documento", c.documento);
        out.push_back(',');
        append_member(out, "validade", c.validade);
        out.push_back(',');
        append_member(out, "base64", c.base64);
        out.push_back(',');
        append_member(out, "serial", c.serial);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

}  // namespace agente::http::json
