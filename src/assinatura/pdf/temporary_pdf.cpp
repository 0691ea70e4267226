#include "assinatura/pdf/temporary_pdf.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <variant>

#include <qpdf/Buffer.hh>

#include "assinatura/pdf/object_syntax.hpp"
#include "assinatura/pdf/qpdf_errors.hpp"

namespace agente {
namespace {

// The input's own cross-reference machinery and linearization data describe the old file only.
bool is_left_out(QPDFObjectHandle object) {
    QPDFObjectHandle dict = object.isStream() ? object.getDict() : object;
    if (!dict.isDictionary()) return false;
    QPDFObjectHandle type = dict.getKey("/Type");
    if (type.isName()) return type.getName() == "/XRef" || type.getName() == "/ObjStm";
    return dict.hasKey("/Linearized");
}

// qpdf hands an input with a cross-reference stream the stream's dictionary as its trailer.
bool input_used_xref_stream(QPDFObjectHandle trailer) {
    return trailer.getKey("/Type").isNameAndEquals("/XRef");
}

struct Entry {
    std::uint64_t offset = 0;
    int generation = 0;
    bool in_use = false;
};

void write_object(std::string& out, QPDFObjectHandle object) {
    if (object.isStream()) {
        // The data goes out as stored (still encoded), so the filters in the dictionary apply
        // unchanged; only the length is ours to state.
        std::shared_ptr<Buffer> data = object.getRawStreamData();
        QPDFObjectHandle dict = object.getDict().shallowCopy();
        dict.replaceKey("/Length",
                        QPDFObjectHandle::newInteger(static_cast<long long>(data->getSize())));
        write_direct_value(out, dict);
        out += "\nstream\n";
        out.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        out += "\nendstream";
    } else {
        write_direct_value(out, object);
    }
}

void append_big_endian(std::string& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Free entries form the linked list ISO 32000 describes, headed by object 0.
std::vector<int> next_free_links(const std::vector<Entry>& entries) {
    std::vector<int> next(entries.size(), 0);
    int following = 0;
    for (std::size_t i = entries.size(); i-- > 0;) {
        if (entries[i].in_use) continue;
        next[i] = following;
        following = static_cast<int>(i);
    }
    return next;
}

void write_xref_table(std::string& out, const std::vector<Entry>& entries) {
    std::vector<int> next = next_free_links(entries);
    out += "xref\n0 " + std::to_string(entries.size()) + "\n";
    char line[32];
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.in_use)
            std::snprintf(line, sizeof line, "%010llu %05d n \n",
                          static_cast<unsigned long long>(e.offset), e.generation);
        else
            std::snprintf(line, sizeof line, "%010d %05d f \n", next[i], i == 0 ? 65535 : 0);
        out += line;
    }
}

std::string xref_stream_data(const std::vector<Entry>& entries) {
    std::vector<int> next = next_free_links(entries);
    std::string data;
    data.reserve(entries.size() * 7);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        append_big_endian(data, e.in_use ? 1 : 0, 1);
        append_big_endian(data, e.in_use ? e.offset : static_cast<std::uint64_t>(next[i]), 4);
        append_big_endian(data, e.in_use ? e.generation : (i == 0 ? 65535 : 0), 2);
    }
    return data;
}

QPDFObjectHandle integer_array(std::initializer_list<long long> values) {
    QPDFObjectHandle array = QPDFObjectHandle::newArray();
    for (long long v : values) array.appendItem(QPDFObjectHandle::newInteger(v));
    return array;
}

}  // namespace

Result<WrittenPdf> write_temporary_pdf(QPDF& document, std::span<const PreparedObject> prepared,
                                       int counter) {
    try {
        WrittenPdf result;
        std::string& out = result.bytes;
        out += "%PDF-" + document.getPDFVersion() + "\n";

        // One object per number: the newest generation the cross-reference data lists, or a
        // prepared body.
        using Source = std::variant<QPDFObjectHandle, std::size_t>;
        std::map<int, std::pair<int, Source>> objects;
        for (const auto& [og, entry] : document.getXRefTable()) {
            if (entry.getType() != 1 && entry.getType() != 2) continue;
            auto it = objects.find(og.getObj());
            if (it != objects.end() && it->second.first > og.getGen()) continue;
            objects.insert_or_assign(og.getObj(),
                                     std::pair{og.getGen(), Source{document.getObject(og)}});
        }
        for (std::size_t i = 0; i < prepared.size(); ++i)
            objects.insert_or_assign(prepared[i].number, std::pair{0, Source{i}});
        result.prepared_offsets.resize(prepared.size());

        const bool xref_stream = input_used_xref_stream(document.getTrailer());
        const int size = (xref_stream ? counter + 1 : counter) + 1;
        std::vector<Entry> entries(static_cast<std::size_t>(size));
        for (auto& [number, item] : objects) {
            auto& [generation, source] = item;
            if (number <= 0 || number >= size) continue;
            if (auto* object = std::get_if<QPDFObjectHandle>(&source)) {
                if (is_left_out(*object)) continue;
                entries[number] = {out.size(), generation, true};
                out += std::to_string(number) + " " + std::to_string(generation) + " obj\n";
                write_object(out, *object);
            } else {
                const PreparedObject& p = prepared[std::get<std::size_t>(source)];
                entries[number] = {out.size(), 0, true};
                out += std::to_string(number) + " 0 obj\n";
                result.prepared_offsets[std::get<std::size_t>(source)] = out.size();
                out += p.body;
            }
            out += "\nendobj\n";
        }

        const std::size_t xref_offset = out.size();
        QPDFObjectHandle trailer = document.getTrailer().shallowCopy();
        // The output has a single revision: links to earlier sections of the input are stale.
        trailer.removeKey("/Prev");
        trailer.removeKey("/XRefStm");
        trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(size));
        if (xref_stream) {
            if (xref_offset > 0xffffffffu)
                return fail("offset too large for the cross-reference stream");
            const int number = size - 1;
            entries[number] = {xref_offset, 0, true};
            std::string data = xref_stream_data(entries);
            trailer.removeKey("/Filter");
            trailer.removeKey("/DecodeParms");
            trailer.replaceKey("/Type", QPDFObjectHandle::newName("/XRef"));
            trailer.replaceKey("/W", integer_array({1, 4, 2}));
            trailer.replaceKey("/Index", integer_array({0, size}));
            trailer.replaceKey("/Length",
                               QPDFObjectHandle::newInteger(static_cast<long long>(data.size())));
            out += std::to_string(number) + " 0 obj\n";
            write_direct_value(out, trailer);
            out += "\nstream\n" + data + "\nendstream\nendobj";
        } else {
            write_xref_table(out, entries);
            out += "trailer\n";
            write_direct_value(out, trailer);
        }
        out += "\nstartxref\n" + std::to_string(xref_offset) + "\n%%EOF";
        return result;
    } catch (const std::exception& e) {
        return fail(qpdf_error_text(e));
    }
}

}  // namespace agente
