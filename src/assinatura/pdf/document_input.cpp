#include "assinatura/pdf/document_input.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>

#include "assinatura/pdf/qpdf_errors.hpp"
#include "assinatura/pdf/signature_fields.hpp"
#include "utils/base64.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

// The decoded bytes and qpdf's view of them, shared by the input source that the document keeps
// and by the caller: no copy of the file is made.
struct OwnedBytes {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    Buffer view;
    explicit OwnedBytes(std::shared_ptr<const std::vector<std::uint8_t>> b)
        : bytes(std::move(b)), view(const_cast<std::uint8_t*>(bytes->data()), bytes->size()) {}
};

class OwnedBytesSource : private OwnedBytes, public BufferInputSource {
  public:
    explicit OwnedBytesSource(std::shared_ptr<const std::vector<std::uint8_t>> bytes)
        : OwnedBytes(std::move(bytes)), BufferInputSource("documento", &view, false) {}
};

Result<std::vector<std::uint8_t>> decode_pdf_bytes(std::string_view base64_text) {
    auto decoded = base64_decode(base64_text);
    if (!decoded) return fail("Erro ao decodificar PDF Base64: " + decoded.error());
    return decoded;
}

// Decode parameters of predictor rows. qpdf sizes its row buffers from Columns × Colors ×
// BitsPerComponent before it reads a byte of the data, and it decodes the cross-reference and
// object streams while loading: a few bytes of dictionary can make it reserve gigabytes. Rows no
// data of this size could fill are refused before qpdf sees them. The scan reads the raw bytes,
// so it takes the largest value of each key anywhere in the file: never less than any one stream
// asks for. A value given by reference cannot be checked here, so it is refused too.
constexpr std::uint64_t MAX_ROW_BYTES = 16 * 1024 * 1024;
constexpr std::uint64_t MAX_INFLATE_RATIO = 1032;  // the most that deflate data can expand

bool is_pdf_space(std::uint8_t c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_pdf_delimiter(std::uint8_t c) {
    return c != 0 && std::strchr("()<>[]{}/%", c) != nullptr;
}

// What qpdf parses of the text costs far more memory than the text: every number, name, string,
// keyword and bracket becomes an object of its own or an entry of one. A bound on how many it may
// parse is checked first, from the file's text and from its decoded object streams. Each token
// weighs one parsed object, a long one (a string, a name) one more for every
// BYTES_PER_PARSED_OBJECT bytes it holds, as qpdf keeps those bytes too; that also bounds the
// bytes the check reads.
constexpr std::uint64_t BYTES_PER_PARSED_OBJECT = 256;
constexpr std::int64_t QPDF_MAX_NESTING = 500;

class RawScanner {
  public:
    explicit RawScanner(std::span<const std::uint8_t> bytes, std::size_t at = 0)
        : bytes_(bytes), at_(at) {}
    bool at_end() const { return at_ >= bytes_.size(); }

    // Moves to just after the next '/', and reads the name there (#hh escapes decoded).
    std::optional<std::string> next_name() {
        while (!at_end() && bytes_[at_] != '/') ++at_;
        if (at_end()) return std::nullopt;
        ++at_;
        std::string name;
        while (!at_end() && !is_pdf_space(bytes_[at_]) && !is_pdf_delimiter(bytes_[at_])) {
            int high = 0, low = 0;
            if (bytes_[at_] == '#' && at_ + 2 < bytes_.size() && hex(bytes_[at_ + 1], high) &&
                hex(bytes_[at_ + 2], low)) {
                name += static_cast<char>(high * 16 + low);
                at_ += 3;
            } else {
                name += static_cast<char>(bytes_[at_++]);
            }
            if (name.size() > 32) break;  // longer than any key looked for
        }
        return name;
    }

    // The integer that follows (white space and comments skipped), its magnitude saturated at
    // 2^40, a negative one as 2^40 (qpdf would take it as a huge unsigned count); std::nullopt
    // when what follows is no integer.
    std::optional<std::uint64_t> next_unsigned() {
        skip_space();
        bool negative = !at_end() && bytes_[at_] == '-';
        if (!at_end() && (bytes_[at_] == '+' || negative)) ++at_;
        std::size_t start = at_;
        std::uint64_t value = 0;
        while (!at_end() && bytes_[at_] >= '0' && bytes_[at_] <= '9') {
            value =
                std::min<std::uint64_t>(value * 10 + (bytes_[at_] - '0'), std::uint64_t{1} << 40);
            ++at_;
        }
        if (at_ == start) return std::nullopt;
        return negative && value != 0 ? std::uint64_t{1} << 40 : value;
    }

    // The name that follows (white space and comments skipped), if a name follows.
    std::optional<std::string> name_follows() {
        skip_space();
        if (at_end() || bytes_[at_] != '/') return std::nullopt;
        return next_name();
    }

    std::size_t position() const { return at_; }

    // The integers of the array that follows, if an array of integers alone follows.
    std::optional<std::vector<std::uint64_t>> unsigned_array() {
        skip_space();
        if (at_end() || bytes_[at_] != '[') return std::nullopt;
        ++at_;
        std::vector<std::uint64_t> values;
        while (auto value = next_unsigned()) values.push_back(*value);
        skip_space();
        if (at_end() || bytes_[at_] != ']') return std::nullopt;
        return values;
    }

    // Whether "generation R" follows: the integer read before was an object number.
    bool reference_follows() {
        std::size_t saved = at_;
        if (next_unsigned()) {
            skip_space();
            if (!at_end() && bytes_[at_] == 'R') return true;
        }
        at_ = saved;
        return false;
    }

    // Reads one value as qpdf's parser would (a number, name, string or keyword, or a whole array
    // or dictionary) and returns its weight in parsed objects, stopping once it passes `budget`.
    // An array or dictionary left open runs to the end of the data, as qpdf reads it too; qpdf
    // gives up on a value nested deeper than QPDF_MAX_NESTING, and so does the count.
    std::uint64_t count_value(std::uint64_t budget) {
        std::uint64_t weight = 0;
        std::int64_t depth = 0;
        while (weight <= budget) {
            // White space counts with the token it leads to: no stretch of the data is read again
            // for free by the values of objects nested inside one another.
            const std::size_t start = at_;
            skip_space();
            if (at_end()) break;
            depth += skip_token();
            weight += 1 + (at_ - start) / BYTES_PER_PARSED_OBJECT;
            if (depth <= 0 || depth > QPDF_MAX_NESTING) break;
        }
        return weight;
    }

  private:
    // Moves past one token; returns +1 for one that opens an array or a dictionary, -1 for one
    // that closes it, 0 otherwise.
    int skip_token() {
        const std::uint8_t c = bytes_[at_++];
        const bool doubled = !at_end() && bytes_[at_] == c;
        if (c == '[') return 1;
        if (c == ']') return -1;
        if (c == '<' && doubled) return ++at_, 1;
        if (c == '>' && doubled) return ++at_, -1;
        if (c == '(') {
            skip_literal_string();
        } else if (c == '<') {
            while (!at_end() && bytes_[at_++] != '>') {
            }
        } else if (c == '/' || !is_pdf_delimiter(c)) {
            while (!at_end() && !is_pdf_space(bytes_[at_]) && !is_pdf_delimiter(bytes_[at_])) ++at_;
        }
        return 0;
    }
    // After the opening parenthesis: to just after the one that balances it.
    void skip_literal_string() {
        int open = 1;
        while (!at_end()) {
            const std::uint8_t c = bytes_[at_++];
            if (c == '\\') {
                if (!at_end()) ++at_;
            } else if (c == '(') {
                ++open;
            } else if (c == ')' && --open == 0) {
                return;
            }
        }
    }
    static bool hex(std::uint8_t c, int& value) {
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
    void skip_space() {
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

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The failure description when the file's decode parameters ask for absurd rows.
std::optional<std::string> absurd_predictor_rows(std::span<const std::uint8_t> bytes) {
    std::uint64_t columns = 1, colors = 1, bits = 8;
    RawScanner scanner(bytes);
    while (auto name = scanner.next_name()) {
        std::uint64_t* largest = *name == "Columns"            ? &columns
                                 : *name == "Colors"           ? &colors
                                 : *name == "BitsPerComponent" ? &bits
                                                               : nullptr;
        if (!largest) continue;
        auto value = scanner.next_unsigned();
        if (!value) continue;  // not an integer: qpdf does not decode with it
        if (scanner.reference_follows())
            return "parâmetro /" + *name + " de decodificação dado por referência";
        *largest = std::max(*largest, *value);
    }
    // Each factor is at most 2^40, so the product of the first two cannot overflow; the third is
    // checked on its own.
    const std::uint64_t bound =
        std::min(MAX_ROW_BYTES, MAX_INFLATE_RATIO * static_cast<std::uint64_t>(bytes.size()));
    const std::uint64_t samples = columns * colors;
    if (bits != 0 && samples > (bound * 8) / bits)
        return "parâmetros de decodificação (/Columns " + std::to_string(columns) + ", /Colors " +
               std::to_string(colors) + ", /BitsPerComponent " + std::to_string(bits) +
               ") descrevem linhas maiores do que este arquivo pode conter";
    return std::nullopt;
}

// Object streams and cross-reference streams are decoded whole into memory by qpdf, with no limit
// it lets us set: a few hundred kilobytes of deflate data can become gigabytes. Each kind is
// bounded over the whole file. Real ones hold dictionaries and offsets: a 3,000-page document
// with a link on every page, written by qpdf with object streams, is a 450 KB file whose object
// streams decode to about 1 MB, so twice that still loads at the largest request size. What qpdf
// parses from the text costs far more than the text (some 265 bytes for each "0 " of an array), so
// the bound stays close to what an uncompressed request could carry.
constexpr std::uint64_t MAX_DECODED_STRUCTURE_BYTES = 4 * 1024 * 1024;
constexpr std::string_view STRUCTURE_TOO_LARGE = " se expande além do limite de 4 MiB";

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
void inflate_into(std::span<const std::uint8_t> data, BoundedCount& count) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return;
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
            if (status == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // data ran out
        }
    } catch (const std::length_error&) {
    }
    inflateEnd(&zs);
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
Result<std::uint64_t> raw_structures(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    BoundedCount xref_count(MAX_DECODED_STRUCTURE_BYTES), object_count(MAX_DECODED_STRUCTURE_BYTES);
    std::uint64_t xref_entries = 0;
    RawScanner scanner(bytes);
    while (auto name = scanner.next_name()) {
        if (*name != "Type") continue;
        const std::size_t type_at = scanner.position();
        auto type = scanner.name_follows();
        if (!type || (*type != "XRef" && *type != "ObjStm")) continue;
        const bool xref = *type == "XRef";
        const std::string what = xref ? "fluxo de referências cruzadas" : "fluxo de objetos";
        const std::size_t stream_at = text.find("stream", scanner.position());
        if (stream_at == std::string_view::npos) break;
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
        const bool flate =
            filters.size() == 1 && (filters[0] == "FlateDecode" || filters[0] == "Fl");
        if (!flate) {
            const bool expands = std::ranges::any_of(filters, [](const std::string& f) {
                return f != "ASCIIHexDecode" && f != "AHx" && f != "ASCII85Decode" && f != "A85";
            });
            if (xref && expands)
                return fail(what + " com filtros cuja expansão o agente não pode limitar");
            continue;
        }
        std::size_t data_at = stream_at + 6;
        if (data_at < text.size() && text[data_at] == '\r') ++data_at;
        if (data_at < text.size() && text[data_at] == '\n') ++data_at;
        BoundedCount& count = xref ? xref_count : object_count;
        const std::uint64_t before = count.count();
        inflate_into(bytes.subspan(data_at), count);
        if (count.exceeded()) return fail(what + std::string(STRUCTURE_TOO_LARGE));
        if (xref)
            xref_entries += std::min(
                declared, (count.count() - before) / std::max<std::uint64_t>(entry_size, 1));
    }
    return xref_entries;
}

// The most objects qpdf may parse from one request, over the text outside stream data, the
// decoded object streams and the entries of the cross-reference tables. Each costs the agent from
// about 160 bytes (an empty array) through 270 (an integer in an array) to 430 (half of a
// dictionary entry with a key of 16 characters, the worst that enough of them can fill), the
// writer's copy of an unsigned document included. This many keeps the agent's whole peak near
// 165 MB for the worst request the body limit lets through, where 2 MiB of "0 " would weigh a
// million and the 4 MiB of decoded object streams two million. Real documents stay far below:
// the 1.4 MB valgrind manual (Apache FOP, classic table) weighs 81,544, nettle's 560 KB manual
// (pdfTeX, object streams) 47,214 and zlib's 780 KB CRC paper 6,707.
constexpr std::uint64_t MAX_PARSED_OBJECTS = 350'000;
constexpr std::uint64_t TABLE_ENTRY_WEIGHT = 2;
constexpr std::string_view TOO_MANY_OBJECTS =
    "estrutura do documento excede o limite de 350 mil objetos";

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
std::uint64_t raw_parsed_weight(std::span<const std::uint8_t> bytes, std::uint64_t budget) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::uint64_t weight = 0;
    for (std::string_view keyword : {"obj", "trailer"}) {
        for (std::size_t at = text.find(keyword); at != std::string_view::npos && weight <= budget;
             at = text.find(keyword, at + 1)) {
            if (!keyword_at(text, at, keyword)) continue;
            weight += RawScanner(bytes, at + keyword.size()).count_value(budget - weight);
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
            weight += RawScanner(data, **first + *offset).count_value(budget - weight);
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
    // Every entry of the table becomes an object of qpdf's own once it is read, even one that
    // names no real object: some 570 bytes with its node in the table, so it weighs two.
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

Result<PdfDocument> load_decoded(std::vector<std::uint8_t>&& decoded) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(decoded));
    if (bytes->size() <= 3 || std::memcmp(bytes->data(), "%PDF", 4) != 0)
        return fail("Os dados decodificados não parecem ser um PDF válido.");
    trace("PDF válido detectado (" + std::to_string(bytes->size()) + " bytes)");
    if (auto absurd = absurd_predictor_rows(*bytes))
        return fail("Erro ao carregar PDF: " + *absurd);
    auto xref_entries = raw_structures(*bytes);
    if (!xref_entries) return fail("Erro ao carregar PDF: " + xref_entries.error());
    const std::uint64_t raw_weight = raw_parsed_weight(*bytes, MAX_PARSED_OBJECTS);
    if (raw_weight > MAX_PARSED_OBJECTS ||
        TABLE_ENTRY_WEIGHT * *xref_entries > MAX_PARSED_OBJECTS - raw_weight)
        return fail("Erro ao carregar PDF: " + std::string(TOO_MANY_OBJECTS));

    try {
        auto document = std::make_unique<QPDF>();
        // qpdf reports recoverable damage as warnings; they are of no use on the agent's console.
        auto logger = QPDFLogger::create();
        logger->setInfo(logger->discard());
        logger->setWarn(logger->discard());
        logger->setError(logger->discard());
        document->setLogger(logger);
        document->setSuppressWarnings(true);

        auto source = std::make_shared<OwnedBytesSource>(bytes);
        document->processInputSource(source);
        if (document->isEncrypted())
            return fail("Erro ao carregar PDF: documento criptografado não é suportado");
        if (auto oversized = oversized_object_streams(*document, MAX_PARSED_OBJECTS - raw_weight))
            return fail("Erro ao carregar PDF: " + *oversized);

        // A signed document is appended to, not rewritten: what the update does not touch is
        // never parsed.
        const bool signed_before = carries_signature(*document);
        if (signed_before && certification_forbids_changes(*document))
            return fail("Documento certificado não permite novas assinaturas");
        // qpdf parses objects on first use; resolving them all here makes a broken object a
        // load failure rather than a surprise in the middle of signing.
        if (!signed_before)
            for (QPDFObjectHandle& object : document->getAllObjects()) object.getTypeCode();
        return PdfDocument{std::move(document), std::move(bytes), signed_before};
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password)
            return fail("Erro ao carregar PDF: documento criptografado não é suportado");
        return fail("Erro ao carregar PDF: " + qpdf_error_text(e));
    } catch (const std::exception& e) {
        return fail("Erro ao carregar PDF: " + qpdf_error_text(e));
    }
}

}  // namespace

Result<PdfDocument> load_pdf_document(std::string_view base64_text) {
    auto bytes = decode_pdf_bytes(base64_text);
    if (!bytes) return fail(std::move(bytes.error()));
    return load_decoded(std::move(*bytes));
}

Result<PdfDocument> load_pdf_document(std::string&& base64_text) {
    auto bytes = decode_pdf_bytes(base64_text);
    std::string().swap(base64_text);  // frees the text (clear() would keep its capacity)
    if (!bytes) return fail(std::move(bytes.error()));
    return load_decoded(std::move(*bytes));
}

}  // namespace agente
