#pragma once

// The cross-reference section both PDF writers end their output with: the full rewrite's, which
// stands alone, and the incremental update's, which lists only what the update adds or changes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <qpdf/QPDFObjectHandle.hh>

#include "utils/result.hpp"

namespace agente {

enum class XrefForm { table, stream };

// How the numbers between listed objects are written: as free entries chained from object 0 (a
// section that describes the whole file), or left out (an update's section, read through Prev).
enum class XrefHoles { free_entries, left_out };

class CrossReferenceSection {
  public:
    // `base`: the offset in the file of the output's first byte (an update written apart from
    // the input it follows).
    explicit CrossReferenceSection(XrefHoles holes, std::uint64_t base = 0)
        : holes_(holes), base_(base) {}

    // An object in use, begun at `offset` of the output.
    void add(int number, std::uint64_t offset, int generation);
    // "number generation obj" at the end of `out`, listed where it begins; the body follows,
    // then close_object.
    void open_object(std::string& out, int number, int generation);
    // The generation listed for `number`, if it is listed.
    std::optional<int> generation(int number) const;

    // Appends the section and the end of the file: a classic table, "trailer" and `trailer`
    // (stripped of a stream's own entries), or an uncompressed cross-reference stream, object
    // `stream_number` listed in itself, whose dictionary holds the trailer's entries with W [1 4 2]
    // and no filter; then "startxref", the section's offset and "%%EOF" (no line end after it).
    // The caller sets the trailer's Size and Prev. Fails when a stream's 4-byte offsets cannot
    // hold the section's own.
    Result<void> write(std::string& out, XrefForm form, QPDFObjectHandle trailer,
                       int stream_number = 0);

  private:
    struct Entry {
        std::uint64_t offset = 0;
        int generation = 0;
    };
    struct Subsection {
        int first = 0;
        int count = 0;
    };
    // One row of the section: in use at `offset`, or free with a link to the next free number.
    struct Row {
        bool in_use = false;
        std::uint64_t offset_or_next = 0;
        int generation = 0;
    };

    std::vector<Subsection> plan() const;
    std::vector<Row> rows(const std::vector<Subsection>& plan) const;
    void write_table(std::string& out, QPDFObjectHandle trailer) const;
    void write_stream(std::string& out, QPDFObjectHandle trailer, int number) const;

    XrefHoles holes_;
    std::uint64_t base_ = 0;
    std::map<int, Entry> entries_;  // by object number
};

// "endobj" after an object's body, each on a line of its own.
void close_object(std::string& out);

}  // namespace agente
