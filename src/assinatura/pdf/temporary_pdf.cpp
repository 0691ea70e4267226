#include "assinatura/pdf/temporary_pdf.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <variant>

#include <qpdf/Pl_Count.hh>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/Pl_String.hh>

#include "assinatura/pdf/cross_reference.hpp"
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

void write_object(std::string& out, QPDFObjectHandle object) {
    if (!object.isStream()) {
        write_direct_value(out, object);
        return;
    }
    // The data goes out as stored (still encoded), so the filters in the dictionary apply
    // unchanged; only the length is ours to state. It is piped straight into the output and the
    // dictionary put in front of it, so a large stream is never held twice.
    const std::size_t start = out.size();
    Pl_String sink("stream data", nullptr, out);
    bool filtered = false;
    if (!object.pipeStreamData(&sink, &filtered, 0, qpdf_dl_none))
        throw std::runtime_error("stream data of object " + object.getObjGen().unparse(' ') +
                                 " could not be read");
    const std::size_t length = out.size() - start;
    QPDFObjectHandle dict = object.getDict().shallowCopy();
    dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(length)));
    std::string head;
    write_direct_value(head, dict);
    head += "\nstream\n";
    out.insert(start, head);
    out += "\nendstream";
}

// The stream's data as stored in the input (still encoded), counted without holding it.
std::size_t stored_size(QPDFObjectHandle stream) {
    Pl_Discard discard;
    Pl_Count count("stored size", &discard);
    if (!stream.pipeStreamData(&count, nullptr, 0, qpdf_dl_none, true)) return 0;
    return static_cast<std::size_t>(count.getCount());
}

// The bytes the input's objects take, up to the end of the last one, a stream's data included
// (often the bulk of the file). Only what qpdf has read counts: a stream by the data it holds,
// whatever its /Length says, and an object qpdf could not read (null) not at all, wherever its
// entry points.
std::size_t input_extent(QPDF& document) {
    std::size_t input_end = 0;
    for (const auto& [og, entry] : document.getXRefTable()) {
        if (entry.getType() != 1) continue;
        QPDFObjectHandle object = document.getObject(og);
        if (object.isNull()) continue;
        std::size_t end = static_cast<std::size_t>(entry.getOffset());
        if (object.isStream()) end += stored_size(object);
        input_end = std::max(input_end, end);
    }
    return input_end;
}

// The output is about the size of the input plus the signature's reserved space; room for both
// up front spares the copies of a growing buffer. The signed file's Base64 form is later written
// over this buffer, and the agent's JSON answer wraps that text in place: room for both as well
// (pages never touched cost no memory).
void reserve_output(std::string& out, QPDF& document) {
    const std::size_t input_end = input_extent(document);
    const std::size_t expected = input_end + input_end / 16 + 64 * 1024;
    out.reserve((expected + 2) / 3 * 4 + 64);
}

void write_header(std::string& out, QPDF& document) {
    out += "%PDF-" + document.getPDFVersion() + "\n";
}

// One object per number: the newest generation the cross-reference data lists, or a prepared
// body (by its index among the prepared objects).
using Source = std::variant<QPDFObjectHandle, std::size_t>;
using ObjectsToWrite = std::map<int, std::pair<int, Source>>;

ObjectsToWrite objects_to_write(QPDF& document, std::span<const PreparedObject> prepared) {
    ObjectsToWrite objects;
    for (const auto& [og, entry] : document.getXRefTable()) {
        if (entry.getType() != 1 && entry.getType() != 2) continue;
        auto it = objects.find(og.getObj());
        if (it != objects.end() && it->second.first > og.getGen()) continue;
        objects.insert_or_assign(og.getObj(),
                                 std::pair{og.getGen(), Source{document.getObject(og)}});
    }
    for (std::size_t i = 0; i < prepared.size(); ++i)
        objects.insert_or_assign(prepared[i].number, std::pair{0, Source{i}});
    return objects;
}

// Every object numbered below `size`, in ascending order, the input's cross-reference machinery
// left out; records where each prepared body begins.
CrossReferenceSection write_objects(WrittenPdf& result, const ObjectsToWrite& objects,
                                    std::span<const PreparedObject> prepared, int size) {
    std::string& out = result.bytes;
    result.prepared_offsets.resize(prepared.size());
    CrossReferenceSection placed(XrefHoles::free_entries);
    for (const auto& [number, item] : objects) {
        const auto& [generation, source] = item;
        if (number <= 0 || number >= size) continue;
        if (const auto* object = std::get_if<QPDFObjectHandle>(&source)) {
            if (is_left_out(*object)) continue;
            placed.open_object(out, number, generation);
            write_object(out, *object);
        } else {
            const std::size_t index = std::get<std::size_t>(source);
            placed.open_object(out, number, 0);
            result.prepared_offsets[index] = out.size();
            out += prepared[index].body;
        }
        close_object(out);
    }
    return placed;
}

// A reader opens the file at its catalog, and the signature is found through the field, its
// widget and page: a reference among them to an object not written (one that a repaired
// cross-reference table stopped listing, say) would make a file no one can open.
Result<void> check_needed_objects(QPDF& document, const CrossReferenceSection& placed,
                                  std::span<const QPDFObjGen> referenced) {
    std::vector<QPDFObjGen> needed(referenced.begin(), referenced.end());
    if (QPDFObjectHandle root = document.getTrailer().getKey("/Root"); root.isIndirect())
        needed.push_back(root.getObjGen());
    for (const QPDFObjGen& og : needed) {
        if (placed.generation(og.getObj()) != og.getGen())
            return fail("object " + og.unparse(' ') +
                        " is referred to but not among the objects written");
    }
    return {};
}

// The cross-reference section and the trailer: a new uncompressed cross-reference stream (object
// size - 1) when the input used one, else a classic table; then "startxref" and "%%EOF".
Result<void> write_cross_reference_and_trailer(std::string& out, QPDF& document,
                                               CrossReferenceSection& placed, int size,
                                               bool xref_stream) {
    QPDFObjectHandle trailer = document.getTrailer().shallowCopy();
    // The output has a single revision: links to earlier sections of the input are stale.
    trailer.removeKey("/Prev");
    trailer.removeKey("/XRefStm");
    trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(size));
    return placed.write(out, xref_stream ? XrefForm::stream : XrefForm::table, trailer, size - 1);
}

}  // namespace

Result<WrittenPdf> write_temporary_pdf(QPDF& document, std::span<const PreparedObject> prepared,
                                       int counter, std::span<const QPDFObjGen> referenced) {
    if (counter < 0 || counter > MAX_INPUT_OBJECT_NUMBER + MAX_NEW_OBJECTS)
        return fail(std::string(TOO_HIGH_OBJECT_NUMBER));
    try {
        WrittenPdf result;
        reserve_output(result.bytes, document);
        write_header(result.bytes, document);
        const bool xref_stream = input_used_xref_stream(document.getTrailer());
        const int size = (xref_stream ? counter + 1 : counter) + 1;
        CrossReferenceSection placed =
            write_objects(result, objects_to_write(document, prepared), prepared, size);
        if (auto needed = check_needed_objects(document, placed, referenced); !needed)
            return fail(std::move(needed.error()));
        if (auto end = write_cross_reference_and_trailer(result.bytes, document, placed, size,
                                                         xref_stream);
            !end)
            return fail(std::move(end.error()));
        return result;
    } catch (const std::exception& e) {
        return fail(qpdf_error_text(e));
    }
}

}  // namespace agente
