#include "assinatura/pdf/previous_section.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <vector>

#include <qpdf/BufferInputSource.hh>

#include "assinatura/pdf/strict_reading.hpp"

namespace agente {
namespace {

bool is_pdf_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

// A "startxref" keyword's offset, and where the digits of it end.
struct Startxref {
    long long offset = 0;
    std::size_t end = 0;
};

// How many of the input's last "startxref" keywords are tried, newest first: the last one, and
// the revisions before it when what follows them is damaged.
constexpr int MAX_SECTIONS_TRIED = 8;

// In `text`, the input's bytes from `base` on; offsets in the result count from the input's start.
std::vector<Startxref> last_startxrefs(std::string_view text, std::uint64_t base) {
    std::vector<Startxref> found;
    for (std::size_t keyword = text.rfind("startxref");
         keyword != std::string_view::npos && found.size() < MAX_SECTIONS_TRIED;
         keyword = keyword == 0 ? std::string_view::npos : text.rfind("startxref", keyword - 1)) {
        std::size_t at = keyword + 9;
        while (at < text.size() && is_pdf_space(text[at])) ++at;
        Startxref candidate;
        auto [end, ec] =
            std::from_chars(text.data() + at, text.data() + text.size(), candidate.offset);
        if (ec != std::errc() || candidate.offset < 0) continue;
        candidate.end =
            static_cast<std::size_t>(base + static_cast<std::uint64_t>(end - text.data()));
        found.push_back(candidate);
    }
    return found;
}

// Whether the chain read from one section gives the objects of the loaded document: the same
// catalog, and every object where the loaded table has it (a table rebuilt by scanning the file
// may find objects that no section lists, or list them elsewhere).
bool same_objects(QPDF& loaded, QPDF& chain) {
    if (loaded.getTrailer().getKey("/Root").getObjGen() !=
        chain.getTrailer().getKey("/Root").getObjGen())
        return false;
    const auto expected = loaded.getXRefTable();
    const auto found = chain.getXRefTable();
    return std::equal(
        expected.begin(), expected.end(), found.begin(), found.end(),
        [](const auto& a, const auto& b) {
            return a.first == b.first && a.second.getType() == b.second.getType() &&
                   (a.second.getType() == 1
                        ? a.second.getOffset() == b.second.getOffset()
                        : a.second.getObjStreamNumber() == b.second.getObjStreamNumber() &&
                              a.second.getObjStreamIndex() == b.second.getObjStreamIndex());
        });
}

// A classic table begins with the keyword xref, a stream with its object number; when the offset
// leads to neither, the form qpdf found is taken.
XrefForm section_form(const UpdateInput& input, long long offset, QPDFObjectHandle trailer) {
    std::string storage;
    const std::string_view text = input.read(static_cast<std::uint64_t>(offset), 4096, storage);
    std::size_t start = 0;
    while (start < text.size() && is_pdf_space(text[start])) ++start;
    const std::string_view rest = text.substr(std::min(start, text.size()));
    if (rest.starts_with("xref")) return XrefForm::table;
    if (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') return XrefForm::stream;
    return trailer.getKey("/Type").isNameAndEquals("/XRef") ? XrefForm::stream : XrefForm::table;
}

class TextInput final : public UpdateInput {
  public:
    explicit TextInput(std::string_view text) : text_(text) {}
    std::uint64_t size() const override { return text_.size(); }
    std::string_view read(std::uint64_t offset, std::size_t length, std::string&) const override {
        return text_.substr(std::min<std::size_t>(offset, text_.size()), length);
    }
    std::uint64_t search_span() const override { return text_.size(); }
    std::shared_ptr<InputSource> source(std::uint64_t length) const override {
        // The source owns the Buffer object, which only views the text.
        auto* view = new Buffer(reinterpret_cast<unsigned char*>(const_cast<char*>(text_.data())),
                                static_cast<std::size_t>(length));
        return std::make_shared<BufferInputSource>("documento", view, true);
    }

  private:
    std::string_view text_;
};

}  // namespace

Result<PreviousSection> previous_section(QPDF& document, std::string_view text) {
    return previous_section(document, TextInput(text));
}

Result<PreviousSection> previous_section(QPDF& document, const UpdateInput& input) {
    const std::uint64_t span = std::min(input.search_span(), input.size());
    std::string storage;
    const std::string_view tail =
        input.read(input.size() - span, static_cast<std::size_t>(span), storage);
    for (const Startxref& candidate : last_startxrefs(tail, input.size() - span)) {
        if (static_cast<unsigned long long>(candidate.offset) >= input.size()) continue;
        try {
            auto chain = open_without_repair(input.source(candidate.end));
            if (!same_objects(document, *chain)) continue;
            return PreviousSection{candidate.offset,
                                   section_form(input, candidate.offset, chain->getTrailer())};
        } catch (const std::exception&) {
            continue;
        }
    }
    return fail(
        "Erro ao carregar PDF: nenhuma seção de referências cruzadas do documento assinado leva "
        "aos objetos lidos; a nova assinatura não teria onde se apoiar");
}

}  // namespace agente
