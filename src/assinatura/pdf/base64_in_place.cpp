#include "assinatura/pdf/base64_in_place.hpp"

#include <cstddef>
#include <cstdint>

namespace agente {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void encode_base64_in_place(std::string& data) {
    const std::size_t size = data.size();
    const std::size_t groups = size / 3;
    const std::size_t rest = size % 3;
    data.resize((size + 2) / 3 * 4);
    auto* p = reinterpret_cast<unsigned char*>(data.data());
    // From the last group back to the first: group k's bytes (from 3k) are read before its four
    // characters go to 4k, and the groups still to be encoded lie wholly before 3k <= 4k.
    if (rest > 0) {
        const std::size_t in = 3 * groups, out = 4 * groups;
        const std::uint32_t v = p[in] << 16 | (rest == 2 ? p[in + 1] << 8 : 0);
        p[out] = kAlphabet[v >> 18];
        p[out + 1] = kAlphabet[(v >> 12) & 63];
        p[out + 2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        p[out + 3] = '=';
    }
    for (std::size_t k = groups; k-- > 0;) {
        const std::size_t in = 3 * k, out = 4 * k;
        const std::uint32_t v = p[in] << 16 | p[in + 1] << 8 | p[in + 2];
        p[out] = kAlphabet[v >> 18];
        p[out + 1] = kAlphabet[(v >> 12) & 63];
        p[out + 2] = kAlphabet[(v >> 6) & 63];
        p[out + 3] = kAlphabet[v & 63];
    }
}

}  // namespace agente
