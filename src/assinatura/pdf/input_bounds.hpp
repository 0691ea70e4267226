#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>

#include <qpdf/QPDF.hh>

#include "utils/result.hpp"

namespace agente {

// Every bound the agent sets on a PDF it receives, each with the measurement behind it. The
// checks below and the walks over a document's form read them from here. The request body limit
// (2 MiB, 4 MiB on the raw route) comes first and is the HTTP layer's.
namespace input_limits {

// Decode parameters of predictor rows: qpdf sizes its row buffers from Columns × Colors ×
// BitsPerComponent before it reads a byte of data, and an 883-byte file asking for 2^31 columns of
// 255 16-bit colours made it reserve about 1 GB. A row may take no more than this, nor more than
// the file's data could inflate to; the refused file then peaks at 10.5 MB.
inline constexpr std::uint64_t MAX_ROW_BYTES = 16 * 1024 * 1024;
// The most that deflate data can expand (258 bytes from a 2-bit code): a fact, not a choice.
inline constexpr std::uint64_t MAX_INFLATE_RATIO = 1032;

// Object streams and cross-reference streams, each kind summed over the file: qpdf decodes them
// whole with no limit of its own, and 544 KB requests inflating to 400 MiB took the agent to
// 831 MB. A 3,000-page document with a link on every page, written by qpdf with object streams,
// is a 450 KB file whose object streams decode to about 1 MB, so twice that still loads at the
// largest request size.
inline constexpr std::uint64_t MAX_DECODED_STRUCTURE_BYTES = 4 * 1024 * 1024;

// The most objects qpdf may parse from one request, over the text outside stream data, the
// decoded object streams and the entries of the cross-reference tables. Each costs the agent from
// about 160 bytes (an empty array) through 270 (an integer in an array) to 430 (half of a
// dictionary entry with a key of 16 characters, the worst that enough of them can fill), the
// writer's copy of an unsigned document included. This many keeps the agent's whole peak near
// 165 MB for the worst request the body limit lets through (184 MB at 400,000), where 2 MiB of
// "0 " would weigh a million and the 4 MiB of decoded object streams two million. Real documents
// stay far below: the 1.4 MB valgrind manual (Apache FOP, classic table) weighs 81,544, nettle's
// 560 KB manual (pdfTeX, object streams) 47,214 and zlib's 780 KB CRC paper 6,707.
inline constexpr std::uint64_t MAX_PARSED_OBJECTS = 350'000;
// qpdf keeps the bytes of a string or a name beside its object, so a long token weighs one more
// object for every this many bytes it spans: about what one parsed object costs (160 to 430).
inline constexpr std::uint64_t BYTES_PER_PARSED_OBJECT = 256;
// Every entry of a cross-reference table becomes an object of qpdf's own once read, even one that
// names no real object: some 570 bytes with its node in the table (a 4 KB request declaring 1.39
// million entries took the agent to 798 MB).
inline constexpr std::uint64_t TABLE_ENTRY_WEIGHT = 2;
// Where qpdf's parser gives up on nested arrays and dictionaries; the count stops there too.
inline constexpr std::int64_t QPDF_MAX_NESTING = 500;

// The highest object number an input may use. Above it come the signature's new objects (at most
// three), a cross-reference stream and the trailer's Size, all of which must stay within qpdf's
// int object numbers; checked before any arithmetic on them, on both writers' paths.
inline constexpr int MAX_INPUT_OBJECT_NUMBER = std::numeric_limits<int>::max() - 5;

// The walks over a form's fields (the search for a signed field, the names in use). Walked to
// its bound, a Fields array of 100,000 nulls takes about 130 ms (qpdf's parse of it included) and
// 64 levels of parent fields 0.2 ms. A search for a signed field that stops at either bound counts
// the document as signed: a bound may cost an update where a rewrite would do, never an earlier
// signature.
inline constexpr std::size_t MAX_FIELD_DEPTH = 64;
inline constexpr std::size_t MAX_FIELDS_VISITED = 100'000;

// A file is checked in parts of this many bytes, each read with this many after it: a dictionary,
// array or structure stream that begins in a part must end within the look-ahead, else it counts
// as past its bound. The buffer (16 MiB) is the check's whole memory, whatever the file's size;
// an honest document's largest structure stream (4 MiB decoded at most) and largest dictionary
// stay far below.
inline constexpr std::size_t RAW_FILE_PART_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t RAW_FILE_LOOK_AHEAD_BYTES = 8 * 1024 * 1024;

}  // namespace input_limits

// What the check before parsing measured, for the check after the cross-reference data.
struct RawInputWeight {
    // The weight, in parsed objects, of what qpdf can parse from the file's text.
    std::uint64_t text_objects = 0;
};

// Before qpdf reads the bytes: predictor rows no data of this size could fill, cross-reference
// and object streams that inflate past their bound (or, for cross-reference streams, through
// filters whose expansion cannot be bounded), and more parsed objects in the file's text and its
// cross-reference streams than the agent allows. The failure is the reason, for "Erro ao carregar
// PDF: ".
Result<RawInputWeight> check_raw_input(std::span<const std::uint8_t> bytes);
// The same over a file, read in parts: its memory does not grow with the file.
Result<RawInputWeight> check_raw_file(const std::filesystem::path& path);

// Once qpdf has read the cross-reference data and before it resolves any object: the table's
// entries and the objects of every object stream it names, decoded by qpdf's own filters under
// the bound, weighed against what the text left of the budget. The failure is the reason.
Result<void> check_cross_reference_data(QPDF& document, const RawInputWeight& raw);

}  // namespace agente
