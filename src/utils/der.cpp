/*
 * Builds and reads DER encodings. append_tlv writes a tag, the shortest definite length and the
 * content. read_element parses the element at the front of a buffer into views of it.
 * issuer_and_serial walks a certificate with read_element; every view points into the caller's
 * buffer, which must outlive the result.
 */
#include "utils/der.hpp"

namespace agente::der {

void append(Bytes& out, View bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_tlv(Bytes& out, std::uint8_t tag, View content) {
    out.push_back(tag);
    auto n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        // Length bytes are gathered least significant first, then pushed in reverse after
        // 0x80|count. For example, 300 (0x012C) gives 0x82 0x01 0x2C.
        std::uint8_t digits[sizeof n];
        int count = 0;
        for (auto rest = n; rest; rest >>= 8) digits[count++] = static_cast<std::uint8_t>(rest);
        out.push_back(static_cast<std::uint8_t>(0x80 | count));
        while (count) out.push_back(digits[--count]);
    }
    append(out, content);
}

Bytes tlv(std::uint8_t tag, View content) {
    Bytes out;
    append_tlv(out, tag, content);
    return out;
}

std::optional<Element> read_element(View der) {
    if (der.size() < 2) return std::nullopt;
    std::size_t length = der[1], header = 2;
    if (length & 0x80) {
        std::size_t count = length & 0x7F;
        // One to four length bytes are accepted; 0x80 (indefinite length) is refused.
        if (count == 0 || count > 4 || der.size() < 2 + count) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[2 + i];
        header += count;
    }
    // Written as length > size - header, which cannot overflow, since header never exceeds size
    // here.
    if (length > der.size() - header) return std::nullopt;
    return Element{der[0], der.first(header + length), der.subspan(header, length)};
}

std::optional<IssuerAndSerial> issuer_and_serial(View certificate) {
    auto cert = read_element(certificate);
    if (!cert || cert->tag != 0x30) return std::nullopt;
    auto tbs = read_element(cert->content);
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    View rest = tbs->content;
    // Each call reads the next element and moves rest past its whole encoding; on failure rest
    // stays put.
    auto next = [&rest]() {
        auto element = read_element(rest);
        if (element) rest = rest.subspan(element->whole.size());
        return element;
    };
    auto serial = next();
    // The [0] version is optional; without it the first element must already be the serial
    // INTEGER.
    if (serial && serial->tag == 0xA0) serial = next();  // explicit version
    if (!serial || serial->tag != 0x02) return std::nullopt;
    auto algorithm = next();
    auto issuer = next();
    if (!algorithm || algorithm->tag != 0x30 || !issuer || issuer->tag != 0x30) return std::nullopt;
    return IssuerAndSerial{issuer->whole, serial->whole};
}

}  // namespace agente::der
