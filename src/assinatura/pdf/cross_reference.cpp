#include "assinatura/pdf/cross_reference.hpp"

#include "assinatura/pdf/object_syntax.hpp"

namespace agente {

void append_big_endian(std::string& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

QPDFObjectHandle integer_array(std::span<const long long> values) {
    QPDFObjectHandle array = QPDFObjectHandle::newArray();
    for (long long v : values) array.appendItem(QPDFObjectHandle::newInteger(v));
    return array;
}

void write_xref_stream_object(std::string& out, QPDFObjectHandle dictionary, int number,
                              const std::string& data, QPDFObjectHandle index) {
    constexpr long long FIELD_WIDTHS[] = {1, 4, 2};
    dictionary.removeKey("/Filter");
    dictionary.removeKey("/DecodeParms");
    dictionary.replaceKey("/Type", QPDFObjectHandle::newName("/XRef"));
    dictionary.replaceKey("/W", integer_array(FIELD_WIDTHS));
    dictionary.replaceKey("/Index", index);
    dictionary.replaceKey("/Length",
                          QPDFObjectHandle::newInteger(static_cast<long long>(data.size())));
    out += std::to_string(number) + " 0 obj\n";
    write_direct_value(out, dictionary);
    out += "\nstream\n" + data + "\nendstream\nendobj";
}

}  // namespace agente
