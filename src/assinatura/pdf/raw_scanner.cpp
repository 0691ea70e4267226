/*
 * Reads PDF tokens straight from a byte span with one cursor, at_, that every method advances,
 * while name_at_ keeps where the latest name began. The private skippers move past white space,
 * comments and single tokens, and the public readers build on them. next_name searches forward for
 * any slash, while name_follows, next_unsigned, unsigned_array and reference_follows only read
 * what sits at the cursor. reference_follows rewinds on failure, and the others leave the cursor
 * wherever they stopped. count_value walks a whole value token by token to weigh what parsing it
 * would cost.
 */
#include "assinatura/pdf/raw_scanner.hpp"

#include <algorithm>
#include <cstring>

namespace agente {
namespace {

// On false, `value` is left as it was.
bool hex(std::uint8_t c, int& value) {
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    else
        return false;
    return true;
}

}  // namespace

bool is_pdf_space(std::uint8_t c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_pdf_delimiter(std::uint8_t c) {
    // The c != 0 test keeps strchr from matching the string's own terminator, which would make NUL
    // a delimiter.
    return c != 0 && std::strchr("()<>[]{}/%", c) != nullptr;
}

bool name_appears(std::span<const std::uint8_t> bytes, std::string_view name) {
    RawScanner scanner(bytes);
    while (auto found = scanner.next_name())
        if (*found == name) return true;
    return false;
}

std::optional<std::string> RawScanner::next_name() {
    if (at_end()) return std::nullopt;
    // memchr jumps to the next slash whatever lies between, so slashes inside strings and stream
    // data are read as names too.
    const void* slash = std::memchr(bytes_.data() + at_, '/', bytes_.size() - at_);
    if (!slash) {
        at_ = bytes_.size();
        return std::nullopt;
    }
    at_ = static_cast<std::size_t>(static_cast<const std::uint8_t*>(slash) - bytes_.data());
    name_at_ = at_++;
    std::string name;
    while (!at_end() && !is_pdf_space(bytes_[at_]) && !is_pdf_delimiter(bytes_[at_])) {
        int high = 0, low = 0;
        // #hh is decoded only when both following bytes are hex digits, otherwise '#' stays a
        // plain character: "/A#42" reads as "AB".
        if (bytes_[at_] == '#' && at_ + 2 < bytes_.size() && hex(bytes_[at_ + 1], high) &&
            hex(bytes_[at_ + 2], low)) {
            name += static_cast<char>(high * 16 + low);
            at_ += 3;
        } else {
            name += static_cast<char>(bytes_[at_++]);
        }
        if (name.size() > 32) break;
    }
    return name;
}

std::optional<std::uint64_t> RawScanner::next_unsigned() {
    skip_space();
    bool negative = !at_end() && bytes_[at_] == '-';
    if (!at_end() && (bytes_[at_] == '+' || negative)) ++at_;
    std::size_t start = at_;
    std::uint64_t value = 0;
    while (!at_end() && bytes_[at_] >= '0' && bytes_[at_] <= '9') {
        // Clamping at every step keeps value * 10 from overflowing: 2^40 * 10 + 9 is far below
        // 2^64.
        value = std::min<std::uint64_t>(value * 10 + (bytes_[at_] - '0'), std::uint64_t{1} << 40);
        ++at_;
    }
    // A lone sign with no digits gives nullopt, though the sign has been consumed.
    if (at_ == start) return std::nullopt;
    // "-0" reads as 0, and any other negative, such as "-5", as 2^40.
    return negative && value != 0 ? std::uint64_t{1} << 40 : value;
}

std::optional<std::string> RawScanner::name_follows() {
    skip_space();
    if (at_end() || bytes_[at_] != '/') return std::nullopt;
    return next_name();
}

std::optional<std::vector<std::uint64_t>> RawScanner::unsigned_array() {
    skip_space();
    if (at_end() || bytes_[at_] != '[') return std::nullopt;
    ++at_;
    std::vector<std::uint64_t> values;
    while (auto value = next_unsigned()) values.push_back(*value);
    skip_space();
    // The closing ']' is checked but not consumed. An element that is no integer, as in "[1 /x]",
    // makes the whole array fail.
    if (at_end() || bytes_[at_] != ']') return std::nullopt;
    return values;
}

bool RawScanner::reference_follows() {
    std::size_t saved = at_;
    if (next_unsigned()) {
        skip_space();
        if (!at_end() && bytes_[at_] == 'R') return true;
    }
    // Rewinding makes a failed probe such as "0 obj" consume nothing.
    at_ = saved;
    return false;
}

std::uint64_t RawScanner::count_value(std::uint64_t budget, std::uint64_t bytes_per_object,
                                      std::int64_t max_nesting) {
    std::uint64_t weight = 0;
    std::int64_t depth = 0;
    // The test runs before each token, so the result can exceed `budget` by one token's weight.
    while (weight <= budget) {
        // White space counts with the token it leads to: no stretch of the data is read again
        // for free by the values of objects nested inside one another.
        const std::size_t start = at_;
        skip_space();
        if (at_end()) break;
        depth += skip_token();
        // Example with bytes_per_object 1000: a token spanning 2500 bytes weighs 1 + 2 = 3, and
        // "[1 2]" weighs 4.
        weight += 1 + (at_ - start) / bytes_per_object;
        // A scalar leaves depth at 0 and ends at once. A container ends when it closes, and a
        // stray closing token first gives -1 and also ends.
        if (depth <= 0 || depth > max_nesting) break;
    }
    return weight;
}

// Moves past one token; returns +1 for one that opens an array or a dictionary, -1 for one that
// closes it, 0 otherwise.
int RawScanner::skip_token() {
    const std::uint8_t c = bytes_[at_++];
    const bool doubled = !at_end() && bytes_[at_] == c;
    if (c == '[') return 1;
    if (c == ']') return -1;
    if (c == '<' && doubled) return ++at_, 1;
    if (c == '>' && doubled) return ++at_, -1;
    if (c == '(') {
        skip_literal_string();
    } else if (c == '<') {
        // A single '<' opens a hex string, skipped up to and including the first '>'.
        while (!at_end() && bytes_[at_++] != '>') {
        }
    } else if (c == '/' || !is_pdf_delimiter(c)) {
        while (!at_end() && !is_pdf_space(bytes_[at_]) && !is_pdf_delimiter(bytes_[at_])) ++at_;
    }
    return 0;
}

// After the opening parenthesis: to just after the one that balances it.
void RawScanner::skip_literal_string() {
    int open = 1;
    while (!at_end()) {
        const std::uint8_t c = bytes_[at_++];
        // The escaped byte is skipped, so "\)" does not close the string.
        if (c == '\\') {
            if (!at_end()) ++at_;
        } else if (c == '(') {
            ++open;
        } else if (c == ')' && --open == 0) {
            return;
        }
    }
}

void RawScanner::skip_space() {
    while (!at_end()) {
        if (is_pdf_space(bytes_[at_])) {
            ++at_;
        } else if (bytes_[at_] == '%') {
            while (!at_end() && bytes_[at_] != '\n' && bytes_[at_] != '\r') ++at_;
        } else {
            break;
        }
    }
}

}  // namespace agente
