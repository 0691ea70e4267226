#include "assinatura/pdf/document_input.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDFExc.hh>

#include "assinatura/pdf/file_source.hpp"
#include "assinatura/pdf/input_bounds.hpp"
#include "assinatura/pdf/qpdf_errors.hpp"
#include "assinatura/pdf/signature_fields.hpp"
#include "assinatura/pdf/strict_reading.hpp"
#include "utils/base64.hpp"
#include "utils/file_io.hpp"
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

// Whether the document is signed already, and so gets an update instead of a rewrite. When its
// form shows the signature, what the update does not touch is never parsed. Otherwise every
// object is resolved, which makes a broken object a load failure rather than a surprise in the
// middle of signing, and a signature the form does not lead to is looked for among them.
bool signed_already(QPDF& document, std::span<const std::uint8_t> bytes) {
    if (carries_signature(document)) return true;
    for (QPDFObjectHandle& object : document.getAllObjects()) object.getTypeCode();
    return holds_signature_dictionary(document, bytes);
}

// Loads with qpdf over `input` and checks what comes before an update or a rewrite; the caller
// maps exceptions.
Result<std::unique_ptr<QPDF>> load_checked(std::shared_ptr<InputSource> input,
                                           const RawInputWeight& raw) {
    auto document = quiet_document();
    document->processInputSource(std::move(input));
    if (document->isEncrypted())
        return fail("Erro ao carregar PDF: documento criptografado não é suportado");
    if (auto bounded = check_cross_reference_data(*document, raw); !bounded)
        return fail("Erro ao carregar PDF: " + bounded.error());
    return document;
}

template <class Load>
auto with_load_errors(Load&& load) -> decltype(load()) {
    try {
        return load();
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password)
            return fail("Erro ao carregar PDF: documento criptografado não é suportado");
        return fail("Erro ao carregar PDF: " + qpdf_error_text(e));
    } catch (const std::exception& e) {
        return fail("Erro ao carregar PDF: " + qpdf_error_text(e));
    }
}

Result<PdfDocument> load_decoded(std::vector<std::uint8_t>&& decoded) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(decoded));
    if (bytes->size() <= 3 || std::memcmp(bytes->data(), "%PDF", 4) != 0)
        return fail("Os dados decodificados não parecem ser um PDF válido.");
    trace("PDF válido detectado (" + std::to_string(bytes->size()) + " bytes)");
    auto raw = check_raw_input(*bytes);
    if (!raw) return fail("Erro ao carregar PDF: " + raw.error());

    return with_load_errors([&]() -> Result<PdfDocument> {
        auto document = load_checked(std::make_shared<OwnedBytesSource>(bytes), *raw);
        if (!document) return fail(std::move(document.error()));
        const bool signed_before = signed_already(**document, *bytes);
        if (signed_before && certification_forbids_changes(**document))
            return fail("Documento certificado não permite novas assinaturas");
        return PdfDocument{std::move(*document), std::move(bytes), signed_before};
    });
}

}  // namespace

Result<PdfFile> load_pdf_file(const std::filesystem::path& path) {
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(path, error);
    char head[4] = {};
    FileHandle file = open_file(path, "rb");
    if (error || !file || size <= 3 || read_file_at(file.get(), 0, head) != 4 ||
        std::memcmp(head, "%PDF", 4) != 0)
        return fail("Os dados decodificados não parecem ser um PDF válido.");
    file = FileHandle();
    trace("PDF válido detectado (" + std::to_string(size) + " bytes)");
    auto raw = check_raw_file(path);
    if (!raw) return fail("Erro ao carregar PDF: " + raw.error());
    return with_load_errors([&]() -> Result<PdfFile> {
        auto document = load_checked(std::make_shared<FileRangeSource>(path, size), *raw);
        if (!document) return fail(std::move(document.error()));
        if (carries_signature(**document) && certification_forbids_changes(**document))
            return fail("Documento certificado não permite novas assinaturas");
        return PdfFile{path, size, std::move(*document)};
    });
}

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
