#include "utils/base64.hpp"

#include <array>

namespace agente {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = i;
    table['='] = kPad;
    return table;
}
constexpr auto kDecode = make_decode_table();

std::string symbol_error(const char* what, std::uint8_t byte, std::size_t offset) {
    return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.resize((bytes.size() + 2) / 3 * 4);
    std::size_t o = 0, i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out[o++] = kAlphabet[v >> 18];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out[o++] = kAlphabet[v >> 18];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Symbols are checked first, in order, so the first stray byte is the one reported.
    std::size_t symbols = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        const std::uint8_t v = kDecode[byte];
        if (v == kInvalid) return fail(symbol_error("Invalid symbol ", byte, i));
        if (v == kPad) {
            symbols = i;
            break;
        }
    }
    // Everything from the first "=" on must be the canonical padding of a whole quantum.
    const std::size_t padding = text.size() - symbols;
    for (std::size_t i = symbols; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (kDecode[byte] == kInvalid) return fail(symbol_error("Invalid symbol ", byte, i));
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
        acc = acc << 6 | kDecode[static_cast<std::uint8_t>(text[i])];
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
