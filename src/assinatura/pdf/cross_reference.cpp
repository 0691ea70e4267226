#include "assinatura/pdf/cross_reference.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "assinatura/pdf/object_syntax.hpp"

namespace agente {
namespace {

// `value` in `width` bytes, most significant first (a cross-reference stream's fields).
void append_big_endian(std::string& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

QPDFObjectHandle integer_array(const std::vector<long long>& values) {
    QPDFObjectHandle array = QPDFObjectHandle::newArray();
    for (long long v : values) array.appendItem(QPDFObjectHandle::newInteger(v));
    return array;
}

void end_of_file(std::string& out, std::uint64_t section_offset) {
    out += "\nstartxref\n" + std::to_string(section_offset) + "\n%%EOF";
}

}  // namespace

void CrossReferenceSection::add(int number, std::uint64_t offset, int generation) {
    entries_[number] = {offset, generation};
}

void CrossReferenceSection::open_object(std::string& out, int number, int generation) {
    add(number, base_ + out.size(), generation);
    out += std::to_string(number) + " " + std::to_string(generation) + " obj\n";
}

void close_object(std::string& out) {
    out += "\nendobj\n";
}

std::optional<int> CrossReferenceSection::generation(int number) const {
    auto it = entries_.find(number);
    if (it == entries_.end()) return std::nullopt;
    return it->second.generation;
}

// The subsections. A standalone section covers 0 to the highest number, holes listed as free
// entries up to a budget of about one free entry per object; a hole that does not fit is left out
// (numbers not listed are free) so that an input naming one huge object number cannot make a huge
// table, and an ordinary document comes out as a single subsection. An update's section has one
// subsection per run of consecutive numbers.
std::vector<CrossReferenceSection::Subsection> CrossReferenceSection::plan() const {
    std::vector<int> numbers;
    if (holes_ == XrefHoles::free_entries) numbers.push_back(0);
    for (const auto& [number, unused] : entries_) numbers.push_back(number);
    if (numbers.empty()) return {};
    std::vector<std::pair<long long, std::size_t>> holes;  // (length, index of the number after)
    for (std::size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] - numbers[i - 1] > 1)
            holes.push_back({static_cast<long long>(numbers[i]) - numbers[i - 1] - 1, i});
    std::sort(holes.begin(), holes.end());
    const long long budget = holes_ == XrefHoles::free_entries
                                 ? std::max<long long>(1024, static_cast<long long>(numbers.size()))
                                 : 0;
    std::vector<bool> starts_subsection(numbers.size(), false);
    long long listed_free = 0;
    for (const auto& [length, index] : holes) {
        if (listed_free + length <= budget)
            listed_free += length;
        else
            starts_subsection[index] = true;
    }
    std::vector<Subsection> plan;
    int first = numbers.front();
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        if (!starts_subsection[i]) continue;
        plan.push_back({first, numbers[i - 1] - first + 1});
        first = numbers[i];
    }
    plan.push_back({first, numbers.back() - first + 1});
    return plan;
}

// The rows of the planned subsections in order. Free rows form the linked list ISO 32000
// describes, headed by object 0.
std::vector<CrossReferenceSection::Row> CrossReferenceSection::rows(
    const std::vector<Subsection>& plan) const {
    std::vector<Row> rows;
    std::vector<std::size_t> free_positions;
    std::vector<int> free_numbers;
    for (const Subsection& sub : plan) {
        for (int n = sub.first; n < sub.first + sub.count; ++n) {
            auto it = entries_.find(n);
            if (it != entries_.end()) {
                rows.push_back({true, it->second.offset, it->second.generation});
            } else {
                free_positions.push_back(rows.size());
                free_numbers.push_back(n);
                rows.push_back({false, 0, n == 0 ? 65535 : 0});
            }
        }
    }
    for (std::size_t i = 0; i < free_positions.size(); ++i)
        rows[free_positions[i]].offset_or_next =
            i + 1 < free_positions.size() ? static_cast<std::uint64_t>(free_numbers[i + 1]) : 0;
    return rows;
}

void CrossReferenceSection::write_table(std::string& out, QPDFObjectHandle trailer) const {
    const std::vector<Subsection> subsections = plan();
    const std::vector<Row> table = rows(subsections);
    out += "xref\n";
    char line[40];
    std::size_t next = 0;
    for (const Subsection& sub : subsections) {
        out += std::to_string(sub.first) + " " + std::to_string(sub.count) + "\n";
        for (int i = 0; i < sub.count; ++i, ++next) {
            const Row& row = table[next];
            std::snprintf(line, sizeof line, "%010llu %05d %c \n",
                          static_cast<unsigned long long>(row.offset_or_next), row.generation,
                          row.in_use ? 'n' : 'f');
            out += line;
        }
    }
    // A trailer taken from a stream's dictionary keeps none of the stream's own entries.
    for (const char* key : {"/Type", "/W", "/Index", "/Length", "/Filter", "/DecodeParms"})
        trailer.removeKey(key);
    out += "trailer\n";
    write_direct_value(out, trailer);
}

// Object `number`, from "number 0 obj" to "endobj": the stream data (W [1 4 2]) and its
// dictionary, the trailer's entries with the stream's own.
void CrossReferenceSection::write_stream(std::string& out, QPDFObjectHandle dictionary,
                                         int number) const {
    const std::vector<Subsection> subsections = plan();
    std::string data;
    for (const Row& row : rows(subsections)) {
        append_big_endian(data, row.in_use ? 1 : 0, 1);
        append_big_endian(data, row.offset_or_next, 4);
        append_big_endian(data, static_cast<std::uint64_t>(row.generation), 2);
    }
    std::vector<long long> index;
    for (const Subsection& sub : subsections) {
        index.push_back(sub.first);
        index.push_back(sub.count);
    }
    dictionary.removeKey("/Filter");
    dictionary.removeKey("/DecodeParms");
    dictionary.replaceKey("/Type", QPDFObjectHandle::newName("/XRef"));
    dictionary.replaceKey("/W", integer_array({1, 4, 2}));
    dictionary.replaceKey("/Index", integer_array(index));
    dictionary.replaceKey("/Length",
                          QPDFObjectHandle::newInteger(static_cast<long long>(data.size())));
    out += std::to_string(number) + " 0 obj\n";
    write_direct_value(out, dictionary);
    out += "\nstream\n" + data + "\nendstream\nendobj";
}

Result<void> CrossReferenceSection::write(std::string& out, XrefForm form,
                                          QPDFObjectHandle previous_trailer, int stream_number) {
    const std::uint64_t section_offset = base_ + out.size();
    QPDFObjectHandle trailer = previous_trailer.shallowCopy();
    if (form == XrefForm::stream) {
        if (section_offset > 0xffffffffu)
            return fail("offset too large for the cross-reference stream");
        add(stream_number, section_offset, 0);
        write_stream(out, trailer, stream_number);
    } else {
        write_table(out, trailer);
    }
    end_of_file(out, section_offset);
    return {};
}

}  // namespace agente
