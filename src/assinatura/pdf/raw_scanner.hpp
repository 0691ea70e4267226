#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace agente {

bool is_pdf_space(std::uint8_t c);
bool is_pdf_delimiter(std::uint8_t c);

// Whether `name` (without its slash) is written anywhere in the bytes, #hh escapes decoded, stream
// data included: one pass, no parsing.
bool name_appears(std::span<const std::uint8_t> bytes, std::string_view name);

// Reads PDF tokens from raw bytes, before and beside qpdf: what the input bounds look at without
// letting qpdf parse anything. It never allocates more than the name or the array it returns.
class RawScanner {
  public:
    explicit RawScanner(std::span<const std::uint8_t> bytes, std::size_t at = 0)
        : bytes_(bytes), at_(at) {}
    bool at_end() const { return at_ >= bytes_.size(); }
    std::size_t position() const { return at_; }

    // Moves to just after the next '/', and reads the name there (#hh escapes decoded; cut after
    // 33 characters, longer than any key looked for).
    std::optional<std::string> next_name();
    // Where the '/' of the name next_name read last is.
    std::size_t name_at() const { return name_at_; }
    // The integer that follows (white space and comments skipped), its magnitude saturated at
    // 2^40, a negative one as 2^40 (qpdf would take it as a huge unsigned count); std::nullopt
    // when what follows is no integer.
    std::optional<std::uint64_t> next_unsigned();
    // The name that follows (white space and comments skipped), if a name follows.
    std::optional<std::string> name_follows();
    // The integers of the array that follows, if an array of integers alone follows.
    std::optional<std::vector<std::uint64_t>> unsigned_array();
    // Whether "generation R" follows: the integer read before was an object number.
    bool reference_follows();
    // Reads one value as qpdf's parser would (a number, name, string or keyword, or a whole array
    // or dictionary) and returns its weight in parsed objects, stopping once it passes `budget`.
    // Each token weighs one, a long one `bytes_per_object` more for every that many bytes it
    // spans. An array or dictionary left open runs to the end of the data, as qpdf reads it too;
    // the count gives up on a value nested deeper than `max_nesting`, as qpdf does.
    std::uint64_t count_value(std::uint64_t budget, std::uint64_t bytes_per_object,
                              std::int64_t max_nesting);

  private:
    int skip_token();
    void skip_literal_string();
    void skip_space();

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    std::size_t name_at_ = 0;
};

}  // namespace agente
