#include "assinatura/token/detached_container.hpp"

#include <optional>

namespace agente {
namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

constexpr std::uint8_t SIGNED_DATA_OID[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                            0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr std::uint8_t DATA_OID[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                     0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr std::uint8_t SHA256_ALGORITHM[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
constexpr std::uint8_t RSA_ALGORITHM[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                          0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
constexpr std::uint8_t VERSION_1[] = {0x02, 0x01, 0x01};
constexpr std::size_t MAX_OUTER_LENGTH = 0xFFFF;

void append(Bytes& out, View bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Tag, shortest definite length, content.
void append_tlv(Bytes& out, std::uint8_t tag, View content) {
    out.push_back(tag);
    auto n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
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

// One DER element: its tag, whole encoding and content.
struct Element {
    std::uint8_t tag;
    View whole;
    View content;
};

// Reads the element at the start of `der` (single-byte tags, definite lengths).
std::optional<Element> read_element(View der) {
    if (der.size() < 2) return std::nullopt;
    std::size_t length = der[1], header = 2;
    if (length & 0x80) {
        std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || der.size() < 2 + count) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[2 + i];
        header += count;
    }
    if (length > der.size() - header) return std::nullopt;
    return Element{der[0], der.first(header + length), der.subspan(header, length)};
}

// The issuer Name and serialNumber INTEGER of a certificate, as encoded in its tbsCertificate.
std::optional<Bytes> issuer_and_serial(View certificate) {
    auto cert = read_element(certificate);
    if (!cert || cert->tag != 0x30) return std::nullopt;
    auto tbs = read_element(cert->content);
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    View rest = tbs->content;
    auto next = [&rest]() {
        auto element = read_element(rest);
        if (element) rest = rest.subspan(element->whole.size());
        return element;
    };
    auto serial = next();
    if (serial && serial->tag == 0xA0) serial = next();  // explicit version
    if (!serial || serial->tag != 0x02) return std::nullopt;
    auto algorithm = next();
    auto issuer = next();
    if (!algorithm || algorithm->tag != 0x30 || !issuer || issuer->tag != 0x30) return std::nullopt;
    Bytes out;
    append(out, issuer->whole);
    append(out, serial->whole);
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> build_detached_container(View certificate, View signature) {
    auto signer = issuer_and_serial(certificate);
    if (!signer) return fail("Certificado inválido para o contêiner da assinatura.");

    Bytes signer_info;
    append(signer_info, VERSION_1);
    append_tlv(signer_info, 0x30, *signer);
    append(signer_info, SHA256_ALGORITHM);
    append(signer_info, RSA_ALGORITHM);
    append_tlv(signer_info, 0x04, signature);

    Bytes signed_data;
    append(signed_data, VERSION_1);
    append_tlv(signed_data, 0x31, SHA256_ALGORITHM);
    append_tlv(signed_data, 0x30, DATA_OID);
    append_tlv(signed_data, 0xA0, certificate);
    append_tlv(signed_data, 0x31, tlv(0x30, signer_info));

    Bytes container = {0x30, 0x82, 0x00, 0x00};
    append(container, SIGNED_DATA_OID);
    append_tlv(container, 0xA0, tlv(0x30, signed_data));
    auto outer = container.size() - 4;
    if (outer > MAX_OUTER_LENGTH) return fail("Contêiner da assinatura grande demais.");
    container[2] = static_cast<std::uint8_t>(outer >> 8);
    container[3] = static_cast<std::uint8_t>(outer);
    return container;
}

}  // namespace agente
