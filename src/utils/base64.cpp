#include "utils/base64.hpp"

#include <array>

namespace agente {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;
constexpr std::uint8_t PAD = 0xFE;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(INVALID);
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(ALPHABET[i])] = i;
    table['='] = PAD;
    return table;
}
constexpr auto DECODE = make_decode_table();

std::string symbol_error(const char* what, std::uint8_t byte, std::size_t offset) {
    return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.begin(), bytes.end());
    base64_encode_in_place(out);
    return out;
}

void base64_encode_in_place(std::string& data) {
    const std::size_t size = data.size();
    const std::size_t groups = size / 3;
    const std::size_t rest = size % 3;
    data.resize((size + 2) / 3 * 4);
    auto* p = reinterpret_cast<unsigned char*>(data.data());
    auto put = [p](std::size_t out, std::uint32_t v, std::size_t symbols) {
        for (std::size_t i = 0; i < 4; ++i)
            p[out + i] = i < symbols ? ALPHABET[(v >> (18 - 6 * i)) & 63] : '=';
    };
    // From the last group back to the first: group k's bytes (from 3k) are read before its four
    // characters go to 4k, and the groups still to be encoded lie wholly before 3k <= 4k.
    if (rest > 0) {
        const std::size_t in = 3 * groups;
        put(4 * groups, p[in] << 16 | (rest == 2 ? p[in + 1] << 8 : 0), rest + 1);
    }
    for (std::size_t k = groups; k-- > 0;) {
        const std::size_t in = 3 * k;
        put(4 * k, p[in] << 16 | p[in + 1] << 8 | p[in + 2], 4);
    }
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Symbols are checked first, in order, so the first stray byte is the one reported.
    std::size_t symbols = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        const std::uint8_t v = DECODE[byte];
        if (v == INVALID) return fail(symbol_error("Invalid symbol ", byte, i));
        if (v == PAD) {
            symbols = i;
            break;
        }
    }
    // Everything from the first "=" on must be the canonical padding of a whole quantum.
    const std::size_t padding = text.size() - symbols;
    for (std::size_t i = symbols; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (DECODE[byte] == INVALID) return fail(symbol_error("Invalid symbol ", byte, i));
        if (byte != '=') return fail("Invalid padding");
    }
    if (symbols % 4 == 1) return fail("Invalid input length: " + std::to_string(symbols));
    if (padding > 2 || (padding > 0 && (symbols + padding) % 4 != 0) ||
        (padding == 0 && symbols % 4 != 0)) {
        return fail("Invalid padding");
    }

    std::vector<std::uint8_t> out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        acc = acc << 6 | DECODE[static_cast<std::uint8_t>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) {
        const auto last = static_cast<std::uint8_t>(text[symbols - 1]);
        return fail(symbol_error("Invalid last symbol ", last, symbols - 1));
    }
    return out;
}

}  // namespace agente
