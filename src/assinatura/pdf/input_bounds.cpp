#include "assinatura/pdf/input_bounds.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <qpdf/Pipeline.hh>

#include "assinatura/pdf/raw_scanner.hpp"
#include "utils/file_io.hpp"

namespace agente {
namespace {

using namespace input_limits;

// The refusal texts name the bounds.
constexpr std::string_view STRUCTURE_TOO_LARGE = " se expande além do limite de 4 MiB";
static_assert(MAX_DECODED_STRUCTURE_BYTES == 4 * 1024 * 1024);
constexpr std::string_view TOO_MANY_OBJECTS =
    "estrutura do documento excede o limite de 350 mil objetos";
static_assert(MAX_PARSED_OBJECTS == 350'000);

// A part of the input the checks read at once: the first `owned` of `bytes` are its own (a name
// or keyword is weighed in the part it begins in), the rest a look-ahead into the next part, in
// which what began here is read on; `last` when the input ends with these bytes. A value or a
// structure stream that runs past the look-ahead is past its bound.
struct InputPart {
    std::span<const std::uint8_t> bytes;
    std::size_t owned = 0;
    bool last = true;
};

// Predictor rows: the scan reads the raw bytes, so it takes the largest value of each key
// anywhere in the file, never less than any one stream asks for. A value given by reference
// cannot be checked here, so it is refused too.
struct PredictorRows {
    std::uint64_t columns = 1, colors = 1, bits = 8;
};

// Takes a decode parameter the scanner has just read the name of into `rows`: none when `name` is
// no such parameter; the failure description of one given by reference.
std::optional<std::string> take_predictor_parameter(const std::string& name, RawScanner& scanner,
                                                    PredictorRows& rows) {
    std::uint64_t* largest = name == "Columns"            ? &rows.columns
                             : name == "Colors"           ? &rows.colors
                             : name == "BitsPerComponent" ? &rows.bits
                                                          : nullptr;
    if (!largest) return std::nullopt;
    auto value = scanner.next_unsigned();
    if (!value) return std::nullopt;  // not an integer: qpdf does not decode with it
    if (scanner.reference_follows())
        return "parâmetro /" + name + " de decodificação dado por referência";
    *largest = std::max(*largest, *value);
    return std::nullopt;
}

// The failure description when the input's decode parameters ask for absurd rows.
std::optional<std::string> absurd_rows(const PredictorRows& rows, std::uint64_t input_size) {
    // Each factor is at most 2^40, so the product of the first two cannot overflow; the third is
    // checked on its own.
    const std::uint64_t bound = std::min(MAX_ROW_BYTES, MAX_INFLATE_RATIO * input_size);
    const std::uint64_t samples = rows.columns * rows.colors;
    if (rows.bits != 0 && samples > (bound * 8) / rows.bits)
        return "parâmetros de decodificação (/Columns " + std::to_string(rows.columns) +
               ", /Colors " + std::to_string(rows.colors) + ", /BitsPerComponent " +
               std::to_string(rows.bits) +
               ") descrevem linhas maiores do que este arquivo pode conter";
    return std::nullopt;
}

// Counts the bytes a decoding writes and stops it past the bound; the bytes are kept only when
// asked for, so what is kept is bounded too.
class BoundedCount : public Pipeline {
  public:
    explicit BoundedCount(std::uint64_t bound, bool keep = false)
        : Pipeline("contagem limitada", nullptr), bound_(bound), keep_(keep) {}
    void write(unsigned char const* data, size_t length) override {
        count_ += length;
        if (count_ > bound_) throw std::length_error("decoded data past the bound");
        if (keep_) kept_.insert(kept_.end(), data, data + length);
    }
    void finish() override {}
    bool exceeded() const { return count_ > bound_; }
    std::uint64_t count() const { return count_; }
    // What was kept since the last call.
    std::vector<std::uint8_t> take() { return std::exchange(kept_, {}); }

  private:
    std::uint64_t bound_;
    bool keep_;
    std::uint64_t count_ = 0;
    std::vector<std::uint8_t> kept_;
};

// Inflates zlib data (what FlateDecode reads) into `count` until the data ends, fails or the count
// passes its bound. Feeding everything after the stream keyword gives at least what qpdf decodes
// from the declared length, whatever that length says.
// True when the data ran out before the zlib stream ended.
bool inflate_into(std::span<const std::uint8_t> data, BoundedCount& count) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    bool ran_out = false;
    std::vector<unsigned char> out(64 * 1024);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
    int status = Z_OK;
    try {
        while (status == Z_OK && !count.exceeded()) {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            status = inflate(&zs, Z_NO_FLUSH);
            if (status == Z_OK || status == Z_STREAM_END)
                count.write(out.data(), out.size() - zs.avail_out);
            if (status == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
                ran_out = true;
                break;
            }
        }
    } catch (const std::length_error&) {
    }
    inflateEnd(&zs);
    return ran_out;
}

bool is_filter_name(const std::string& name) {
    constexpr std::string_view filters =
        " FlateDecode Fl LZWDecode LZW RunLengthDecode RL ASCIIHexDecode AHx ASCII85Decode A85 "
        "CCITTFaxDecode CCF DCTDecode DCT JBIG2Decode JPXDecode Crypt ";
    return !name.empty() && filters.find(" " + name + " ") != std::string_view::npos;
}

// Before qpdf reads the file: every dictionary marked /Type /XRef or /Type /ObjStm has the data
// after its next "stream" keyword inflated under the bound. Cross-reference streams are decoded
// while qpdf reads the file, before any check through qpdf is possible, so one whose filters are
// not a lone FlateDecode and include one that expands (LZW, run length, a chain) is refused;
// object streams with other filters are left to the exact check once qpdf has read the table.
// qpdf keeps a node for every entry of a table, a few hundred bytes: the result is the most
// entries the cross-reference streams can give, their decoded size over the size of an entry
// their /W gives (one byte when no direct /W can be read), to be weighed before qpdf reads them.
struct StructureCounts {
    BoundedCount xref{MAX_DECODED_STRUCTURE_BYTES};
    BoundedCount objects{MAX_DECODED_STRUCTURE_BYTES};
    std::uint64_t xref_entries = 0;
};

// One "/Type" name the scanner has just read: a structure stream's data inflated under its bound.
// False once no "stream" keyword follows in the input: no structure stream can follow either.
Result<bool> take_structure(const InputPart& part, RawScanner& scanner, StructureCounts& counts) {
    const std::span<const std::uint8_t> bytes = part.bytes;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    BoundedCount& xref_count = counts.xref;
    BoundedCount& object_count = counts.objects;
    std::uint64_t& xref_entries = counts.xref_entries;
    const std::size_t type_at = scanner.position();
    auto type = scanner.name_follows();
    if (!type || (*type != "XRef" && *type != "ObjStm")) return true;
    const bool xref = *type == "XRef";
    const std::string what = xref ? "fluxo de referências cruzadas" : "fluxo de objetos";
    const std::size_t stream_at = text.find("stream", scanner.position());
    if (stream_at == std::string_view::npos) {
        if (part.last) return false;
        return fail(what + std::string(STRUCTURE_TOO_LARGE));
    }
    const std::size_t object_at = text.rfind("obj", type_at);
    const std::size_t dictionary_at = object_at == std::string_view::npos ? 0 : object_at;
    std::vector<std::string> filters;
    std::uint64_t entry_size = 0, size = UINT64_MAX, indexed = UINT64_MAX;
    RawScanner dictionary(bytes.subspan(dictionary_at, stream_at - dictionary_at));
    while (auto key = dictionary.next_name()) {
        if (is_filter_name(*key)) filters.push_back(*key);
        if (*key == "Size") {
            size = dictionary.next_unsigned().value_or(UINT64_MAX);
            if (dictionary.reference_follows()) size = UINT64_MAX;
        }
        if (*key != "W" && *key != "Index") continue;
        auto values = dictionary.unsigned_array();
        if (!values) continue;
        if (*key == "W") {
            entry_size = std::accumulate(values->begin(), values->end(), std::uint64_t{0});
        } else {
            indexed = 0;  // pairs of first object and count
            for (std::size_t i = 1; i < values->size(); i += 2) indexed += (*values)[i];
        }
    }
    // qpdf reads as many entries as /Index (or else /Size) declares, when the data holds them.
    const std::uint64_t declared = indexed != UINT64_MAX ? indexed : size;
    const bool flate = filters.size() == 1 && (filters[0] == "FlateDecode" || filters[0] == "Fl");
    if (!flate) {
        const bool expands = std::ranges::any_of(filters, [](const std::string& f) {
            return f != "ASCIIHexDecode" && f != "AHx" && f != "ASCII85Decode" && f != "A85";
        });
        if (xref && expands)
            return fail(what + " com filtros cuja expansão o agente não pode limitar");
        return true;
    }
    std::size_t data_at = stream_at + 6;
    if (data_at < text.size() && text[data_at] == '\r') ++data_at;
    if (data_at < text.size() && text[data_at] == '\n') ++data_at;
    BoundedCount& count = xref ? xref_count : object_count;
    const std::uint64_t before = count.count();
    const bool ran_out = inflate_into(bytes.subspan(std::min(data_at, bytes.size())), count);
    if (count.exceeded() || (ran_out && !part.last))
        return fail(what + std::string(STRUCTURE_TOO_LARGE));
    if (xref)
        xref_entries +=
            std::min(declared, (count.count() - before) / std::max<std::uint64_t>(entry_size, 1));
    return true;
}

bool keyword_at(std::string_view text, std::size_t at, std::string_view keyword) {
    const std::size_t end = at + keyword.size();
    const auto separates = [](char c) {
        return is_pdf_space(static_cast<std::uint8_t>(c)) ||
               is_pdf_delimiter(static_cast<std::uint8_t>(c));
    };
    return (at == 0 || separates(text[at - 1])) && (end == text.size() || separates(text[end]));
}

// The weight of what qpdf can parse from the file's text, stopping past `budget`. qpdf parses an
// indirect object only after the "n g obj" that opens it, wherever the table or its repair of a
// damaged table places it, and a trailer after its keyword: one value is counted after every
// "obj" and every "trailer" keyword in the file, stream data included, since a table may point
// into it. Stream data is otherwise never read, as qpdf does not parse it when signing.
std::uint64_t raw_parsed_weight(const InputPart& part, std::uint64_t budget) {
    const std::span<const std::uint8_t> bytes = part.bytes;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::uint64_t weight = 0;
    for (std::string_view keyword : {"obj", "trailer"}) {
        for (std::size_t at = text.find(keyword);
             at < part.owned && at != std::string_view::npos && weight <= budget;
             at = text.find(keyword, at + 1)) {
            if (!keyword_at(text, at, keyword)) continue;
            RawScanner value(bytes, at + keyword.size());
            weight += value.count_value(budget - weight, BYTES_PER_PARSED_OBJECT, QPDF_MAX_NESTING);
            if (!part.last && value.at_end()) return budget + 1;  // runs past the look-ahead
        }
    }
    return weight;
}

// A direct integer of a stream's dictionary. One given by reference would be resolved, and could
// load another object stream, before the check; it is refused.
Result<std::optional<std::uint64_t>> direct_count(QPDFObjectHandle dictionary, const char* key) {
    QPDFObjectHandle value = dictionary.getKey(key);
    if (value.isIndirect())
        return fail(std::string("fluxo de objetos com ") + key + " dado por referência");
    if (!value.isInteger() || value.getIntValue() < 0) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(value.getIntValue())};
}

// The weight of the objects of one decoded object stream: its header pairs, and one value at each
// offset the header gives, as qpdf parses them (two numbers at one offset parse it twice).
Result<std::uint64_t> object_stream_weight(QPDFObjectHandle stream,
                                           std::span<const std::uint8_t> data,
                                           std::uint64_t budget) {
    auto count = direct_count(stream.getDict(), "/N");
    if (!count) return fail(std::move(count.error()));
    auto first = direct_count(stream.getDict(), "/First");
    if (!first) return fail(std::move(first.error()));
    if (!*count || !*first) return std::uint64_t{0};  // qpdf refuses it when an object is read
    RawScanner header(data);
    std::uint64_t weight = 0;
    for (std::uint64_t i = 0; i < **count && weight <= budget; ++i) {
        auto number = header.next_unsigned();
        auto offset = header.next_unsigned();
        if (!number || !offset) break;
        weight += 2;
        if (**first + *offset < data.size() && weight <= budget)
            weight += RawScanner(data, **first + *offset)
                          .count_value(budget - weight, BYTES_PER_PARSED_OBJECT, QPDF_MAX_NESTING);
    }
    return weight;
}

// Once qpdf has read the cross-reference table and before it resolves any object: the table's
// entries are weighed, and each object stream the table names is decoded by qpdf's own filters
// into the bounded count, so the check sees exactly what qpdf would hold, for any filter chain,
// and the objects qpdf would parse from it are weighed too, against what `budget` leaves.
std::optional<std::string> oversized_object_streams(QPDF& document, std::uint64_t budget) {
    std::set<int> streams;
    const auto& table = document.getXRefTable();
    for (const auto& [og, entry] : table)
        if (entry.getType() == 2) streams.insert(entry.getObjStreamNumber());
    std::uint64_t weight = TABLE_ENTRY_WEIGHT * table.size();
    if (weight > budget) return std::string(TOO_MANY_OBJECTS);
    BoundedCount count(MAX_DECODED_STRUCTURE_BYTES, true);
    for (int number : streams) {
        // Streams are never stored in object streams; reading one that the table says is would
        // decode another object stream before its check.
        auto entry = table.find(QPDFObjGen(number, 0));
        if (entry != table.end() && entry->second.getType() != 1)
            return "fluxo de objetos " + std::to_string(number) +
                   " guardado em outro fluxo de objetos";
        QPDFObjectHandle stream = document.getObjectByID(number, 0);
        if (!stream.isStream()) continue;  // qpdf refuses it when an object inside is read
        stream.pipeStreamData(&count, 0, qpdf_dl_specialized, true);
        if (count.exceeded()) return "fluxo de objetos" + std::string(STRUCTURE_TOO_LARGE);
        auto objects = object_stream_weight(stream, count.take(), budget - weight);
        if (!objects) return std::move(objects.error());
        weight += *objects;
        if (weight > budget) return std::string(TOO_MANY_OBJECTS);
    }
    return std::nullopt;
}

// The checks before parsing, run part after part; `finish` once the last part is in.
class RawInputCheck {
  public:
    explicit RawInputCheck(std::uint64_t input_size) : input_size_(input_size) {}
    // The largest parameters only grow: rows too large already are refused at once.
    Result<void> add(const InputPart& part) {
        // One pass over the names: decode parameters, and structure streams. A structure's
        // failure waits for the end of the pass, so absurd rows are reported first wherever
        // they are.
        std::optional<std::string> structure_failure;
        RawScanner scanner(part.bytes);
        while (auto name = scanner.next_name()) {
            if (scanner.name_at() >= part.owned) break;
            if (*name == "Type") {
                if (!structures_ended_ && !structure_failure) {
                    auto taken = take_structure(part, scanner, structures_);
                    if (!taken)
                        structure_failure = std::move(taken.error());
                    else
                        structures_ended_ = !*taken;
                }
                continue;
            }
            if (auto reference = take_predictor_parameter(*name, scanner, rows_))
                return fail(std::move(*reference));
        }
        if (auto absurd = absurd_rows(rows_, input_size_)) return fail(std::move(*absurd));
        if (structure_failure) return fail(std::move(*structure_failure));
        text_weight_ += raw_parsed_weight(
            part, MAX_PARSED_OBJECTS - std::min(text_weight_, MAX_PARSED_OBJECTS));
        if (text_weight_ > MAX_PARSED_OBJECTS) return fail(std::string(TOO_MANY_OBJECTS));
        return {};
    }
    Result<RawInputWeight> finish() const {
        if (TABLE_ENTRY_WEIGHT * structures_.xref_entries > MAX_PARSED_OBJECTS - text_weight_)
            return fail(std::string(TOO_MANY_OBJECTS));
        return RawInputWeight{text_weight_};
    }

  private:
    std::uint64_t input_size_;
    PredictorRows rows_;
    StructureCounts structures_;
    bool structures_ended_ = false;
    std::uint64_t text_weight_ = 0;
};

}  // namespace

Result<RawInputWeight> check_raw_input(std::span<const std::uint8_t> bytes) {
    RawInputCheck check(bytes.size());
    if (auto added = check.add({bytes, bytes.size(), true}); !added)
        return fail(std::move(added.error()));
    return check.finish();
}

Result<RawInputWeight> check_raw_file(const std::filesystem::path& path) {
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(path, error);
    FileHandle file = open_file(path, "rb");
    if (error || !file) return fail(std::string("arquivo temporário não abre"));
    const std::size_t own = RAW_FILE_PART_BYTES, look_ahead = RAW_FILE_LOOK_AHEAD_BYTES;
    // Left uninitialised and no larger than the file: only the pages read into are touched.
    const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(size, own + look_ahead));
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[std::max<std::size_t>(capacity, 1)]);
    std::size_t held = 0;  // bytes of the buffer that hold the input, from `start` on
    RawInputCheck check(size);
    for (std::uint64_t start = 0;; start += own) {
        while (held < capacity) {
            const std::size_t got = std::fread(buffer.get() + held, 1, capacity - held, file.get());
            if (got == 0) break;
            held += got;
        }
        const bool last = start + held >= size;
        const InputPart part{{buffer.get(), held}, last ? held : std::min(own, held), last};
        if (auto added = check.add(part); !added) return fail(std::move(added.error()));
        if (last) break;
        std::memmove(buffer.get(), buffer.get() + own, held - own);
        held -= own;
    }
    return check.finish();
}

Result<void> check_cross_reference_data(QPDF& document, const RawInputWeight& raw) {
    if (auto oversized = oversized_object_streams(document, MAX_PARSED_OBJECTS - raw.text_objects))
        return fail(std::move(*oversized));
    return {};
}

}  // namespace agente
