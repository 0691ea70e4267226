#include "assinatura/sign_pdf/sign_pdf_with_token.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "assinatura/pdf/document_input.hpp"
#include "assinatura/pdf/sign_pdf_document.hpp"
#include "assinatura/sign_pdf/module_candidates.hpp"
#include "assinatura/sign_pdf/token_pin.hpp"
#include "assinatura/token/sign_digest_on_token.hpp"
#include "assinatura/token/token_operations.hpp"
#include "settings/settings.hpp"
#include "utils/serial.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

constexpr std::string_view NO_CERTIFICATE_TEXT = "Certificado com esse serial não encontrado.";
constexpr std::string_view NO_KEY_TEXT = "Chave privada correspondente não encontrada.";

using Bytes = std::vector<std::uint8_t>;

// A certificate object whose serial matched the request.
struct MatchedCertificate {
    Bytes value;  // CKA_VALUE exactly as read
    Bytes id;     // CKA_ID
};

// The first certificate on the session's token whose serial matches, or std::nullopt.
Result<std::optional<MatchedCertificate>> find_certificate(TokenSession& session,
                                                           const std::string& serial) {
    auto handles = find_token_objects(session, CKO_CERTIFICATE);
    if (!handles) return fail(std::move(handles.error()));
    constexpr std::array<CK_ATTRIBUTE_TYPE, 2> wanted = {CKA_VALUE, CKA_ID};
    for (CK_OBJECT_HANDLE handle : *handles) {
        auto values = read_object_attributes(session, handle, wanted);
        if (!values) return fail(std::move(values.error()));
        auto& value = (*values)[0];
        auto& id = (*values)[1];
        if (!value || !id || !matching_serial_text(*value, serial)) continue;
        return MatchedCertificate{std::move(*value), std::move(*id)};
    }
    return std::nullopt;
}

// The first private key whose CKA_ID has exactly the certificate's bytes, or std::nullopt.
Result<std::optional<CK_OBJECT_HANDLE>> find_key(TokenSession& session, const Bytes& id) {
    auto handles = find_token_objects(session, CKO_PRIVATE_KEY);
    if (!handles) return fail(std::move(handles.error()));
    constexpr std::array<CK_ATTRIBUTE_TYPE, 1> wanted = {CKA_ID};
    for (CK_OBJECT_HANDLE handle : *handles) {
        auto values = read_object_attributes(session, handle, wanted);
        if (!values) return fail(std::move(values.error()));
        if ((*values)[0] && *(*values)[0] == id) return handle;
    }
    return std::nullopt;
}

// A slot whose token is not initialised holds no object, and a session on it would fail; pass
// it over. When the module cannot describe the token, try the slot: the session says why.
bool may_hold_certificates(const LoadedModule& module, CK_SLOT_ID slot) {
    auto info = read_token_info(module, slot);
    return !info || (info->flags & CKF_TOKEN_INITIALIZED);
}

// What the work on one token came to: no certificate there matches, so the run goes on with the
// next slot; or the run ends, signed or failed.
struct NotOnThisToken {};
using TokenOutcome = std::variant<NotOnThisToken, Result<std::string>>;

// Signs the loaded document with a container signer: the Base64 text of the signed document, or
// nothing for a file signed where it is. Called once; it releases the document as it goes.
using SignLoaded = std::function<Result<std::string>(const ContainerSigner&, SignatureKind)>;

// The work on one token.
TokenOutcome sign_on_token(TokenSession& session, const TokenPin& pin, const std::string& serial,
                           const SignatureFormat& format, const SignLoaded& sign_document) {
    trace("Fazendo login no token...");
    if (auto login = login_with_token_pin(session, pin); !login) return fail(login.error());

    trace("Buscando certificados no token...");
    auto certificate = find_certificate(session, serial);
    if (!certificate) return fail(std::move(certificate.error()));
    if (!*certificate) {
        logout_token_user(session);
        return NotOnThisToken{};
    }
    const MatchedCertificate& matched = **certificate;

    trace("Serial corresponde ao solicitado! Procurando chave privada...");
    auto key = find_key(session, matched.id);
    if (!key) return fail(std::move(key.error()));
    if (!*key) {
        logout_token_user(session);
        return fail(std::string(NO_KEY_TEXT));
    }

    trace("Chave privada encontrada, assinando PDF...");
    CK_OBJECT_HANDLE key_handle = **key;
    auto signer = format_container_signer(
        format, matched.value,
        [&](std::span<const std::uint8_t, 32> digest, std::span<const std::uint8_t> attributes) {
            return sign_digest_on_token(digest, matched.value, session, key_handle, attributes);
        });
    auto signed_pdf = sign_document(signer, format.kind);
    // A failed signing leaves the session as it is; closing it ends the login anyway.
    if (signed_pdf) logout_token_user(session);
    return signed_pdf;
}

// The format the request asks for, with its policy: settled before the token is touched.
Result<SignatureFormat> requested_format(const std::optional<std::string>& formato,
                                         const settings::Settings& settings,
                                         std::chrono::system_clock::time_point now) {
    auto kind = parse_signature_kind(formato);
    if (!kind) return fail(std::move(kind.error()));
    SignatureFormat format{*kind};
    if (*kind == SignatureKind::pades_icp_brasil) {
        auto policy = choose_icp_brasil_policy(settings.icp_brasil_policy, now);
        if (!policy) return fail(std::move(policy.error()));
        format.policy = *policy;
    }
    return format;
}

Result<std::string> run(ModuleRegistry& modules, const std::string& serial,
                        const std::function<Result<SignLoaded>()>& load,
                        const std::optional<std::string>& formato) {
    // Read once for the run; declared in the order of acquisition, so every way out releases the
    // document, then the run's hold on the module, then wipes the PIN copies.
    const settings::Settings settings = settings::load_settings();
    auto format = requested_format(formato, settings, std::chrono::system_clock::now());
    if (!format) return fail(std::move(format.error()));

    trace("Detectando biblioteca PKCS#11...");
    auto found = find_configured_pkcs11_module(modules, settings);
    if (!found) return fail(std::move(found.error()));
    trace("Biblioteca encontrada: " + found->path);

    auto pin = token_pin_copy(settings);
    if (!pin) return fail(std::move(pin.error()));

    // The module stays loaded and initialised between runs; the slots, tokens, certificate and
    // key below are looked up afresh.
    trace("Inicializando PKCS#11...");
    const TokenModule module = std::move(found->module);

    auto document = load();
    if (!document) return fail(std::move(document.error()));

    trace("Buscando slots com token...");
    auto slots = list_token_slots(*module);
    if (!slots) return fail(std::move(slots.error()));

    for (CK_SLOT_ID slot : *slots) {
        if (!may_hold_certificates(*module, slot)) continue;
        trace("Abrindo sessão no slot Slot { slot_id: " + std::to_string(slot) + " }");
        auto session = open_token_session(module, slot);
        if (!session) return fail(std::move(session.error()));
        // The session closes at the end of this iteration, before the next slot is opened.
        auto outcome = sign_on_token(*session, *pin, serial, *format, *document);
        if (auto* ended = std::get_if<Result<std::string>>(&outcome)) return std::move(*ended);
    }
    return fail(std::string(NO_CERTIFICATE_TEXT));
}

// Held for the whole run: two runs would share the module's process-wide state.
std::mutex& run_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

Result<std::string> sign_pdf_with_token(ModuleRegistry& modules, const std::string& serial,
                                        std::string pdf_base64,
                                        const std::optional<std::string>& format) {
    std::lock_guard lock(run_mutex());
    return run(
        modules, serial,
        [&]() -> Result<SignLoaded> {
            auto document = load_pdf_document(std::move(pdf_base64));
            if (!document) return fail(std::move(document.error()));
            auto held = std::make_shared<PdfDocument>(std::move(*document));
            return SignLoaded([held](const ContainerSigner& signer, SignatureKind kind) {
                return sign_pdf_document(std::move(*held), signer, std::chrono::system_clock::now(),
                                         kind);
            });
        },
        format);
}

Result<std::string> sign_pdf_with_token(const std::string& serial, std::string pdf_base64,
                                        const std::optional<std::string>& format) {
    ModuleRegistry for_this_run;
    return sign_pdf_with_token(for_this_run, serial, std::move(pdf_base64), format);
}

Result<void> sign_pdf_file_with_token(ModuleRegistry& modules, const std::string& serial,
                                      const std::filesystem::path& pdf,
                                      const std::optional<std::string>& format) {
    std::lock_guard lock(run_mutex());
    auto signed_pdf = run(
        modules, serial,
        [&]() -> Result<SignLoaded> {
            auto document = load_pdf_file(pdf);
            if (!document) return fail(std::move(document.error()));
            auto held = std::make_shared<PdfFile>(std::move(*document));
            return SignLoaded([held](const ContainerSigner& signer,
                                     SignatureKind kind) -> Result<std::string> {
                auto signed_file =
                    sign_pdf_file(std::move(*held), signer, std::chrono::system_clock::now(), kind);
                if (!signed_file) return fail(std::move(signed_file.error()));
                return std::string();
            });
        },
        format);
    if (!signed_pdf) return fail(std::move(signed_pdf.error()));
    return {};
}

}  // namespace agente
