#include "assinatura/sign_pdf/sign_pdf_with_token.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "assinatura/consent/site_consent.hpp"
#include "assinatura/keys/certificate_chain.hpp"
#include "assinatura/keys/document_fitness.hpp"
#include "assinatura/keys/key_container.hpp"
#include "assinatura/keys/store_key.hpp"
#include "assinatura/keys/token_key.hpp"
#include "assinatura/pdf/document_input.hpp"
#include "assinatura/pdf/sign_pdf_document.hpp"
#include "assinatura/sign_pdf/module_candidates.hpp"
#include "assinatura/sign_pdf/pin_dialog.hpp"
#include "assinatura/sign_pdf/token_pin.hpp"
#include "assinatura/stamp/stamp_font.hpp"
#include "assinatura/stamp/stamp_text.hpp"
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
    Bytes value;                // CKA_VALUE exactly as read
    Bytes id;                   // CKA_ID
    std::vector<Bytes> others;  // the token's other certificates, where its chain may be
};

// The first certificate on the session's token whose serial matches, or std::nullopt. A read that
// fails after the match only leaves that object out of the others.
Result<std::optional<MatchedCertificate>> find_certificate(TokenSession& session,
                                                           const std::string& serial) {
    auto handles = find_token_objects(session, CKO_CERTIFICATE);
    if (!handles) return fail(std::move(handles.error()));
    constexpr std::array<CK_ATTRIBUTE_TYPE, 2> wanted = {CKA_VALUE, CKA_ID};
    std::optional<MatchedCertificate> matched;
    std::vector<Bytes> others;
    for (CK_OBJECT_HANDLE handle : *handles) {
        auto values = read_object_attributes(session, handle, wanted);
        if (!values) {
            if (matched) continue;
            return fail(std::move(values.error()));
        }
        auto& value = (*values)[0];
        auto& id = (*values)[1];
        if (!value) continue;
        if (!matched && id && matching_serial_text(*value, serial)) {
            matched = MatchedCertificate{std::move(*value), std::move(*id), {}};
        } else {
            others.push_back(std::move(*value));
        }
    }
    if (matched) matched->others = std::move(others);
    return matched;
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
// next slot; or the run ends, the key used or failed.
struct NotOnThisToken {};
using TokenOutcome = std::variant<NotOnThisToken, Result<void>>;

// How the run logs in: the configured PIN (or the token's own PIN pad), or else the PIN the user
// types when a dialog can ask for it.
struct Login {
    const TokenPin& configured;
    std::optional<std::string> origin;
    PinAsker ask;  // empty when no dialog may be shown
};

// Whether the user is asked for this token's PIN: none is configured, a dialog may be shown, and
// the token has no PIN pad of its own. A token that cannot describe itself takes the configured
// path, whose login says what is wrong.
bool asks_typed_pin(const TokenSession& session, const Login& login) {
    if (login.configured || !login.ask) return false;
    auto info = read_token_info(*session.module(), session.slot());
    return info && !(info->flags & CKF_PROTECTED_AUTHENTICATION_PATH);
}

// The work on one token: log in, find the certificate and its key, and hand the key to `use`.
TokenOutcome sign_on_token(TokenSession& session, const Login& login, const std::string& serial,
                           const TokenKeyUse& use) {
    std::optional<MatchedCertificate> found;
    if (asks_typed_pin(session, login)) {
        // The dialog names the certificate, so it is looked for first, among the objects a token
        // shows before login; a token that does not show it is passed over without asking.
        trace("Buscando certificados no token...");
        auto certificate = find_certificate(session, serial);
        if (!certificate) return fail(std::move(certificate.error()));
        if (!*certificate) return NotOnThisToken{};
        found = std::move(**certificate);
        trace("Fazendo login no token...");
        const PinRequester requester{login.origin, certificate_holder(found->value)};
        if (auto typed = login_with_typed_pin(session, requester, login.ask); !typed)
            return fail(typed.error());
    } else {
        trace("Fazendo login no token...");
        if (auto configured = login_with_token_pin(session, login.configured); !configured)
            return fail(configured.error());
        trace("Buscando certificados no token...");
        auto certificate = find_certificate(session, serial);
        if (!certificate) return fail(std::move(certificate.error()));
        if (!*certificate) {
            logout_token_user(session);
            return NotOnThisToken{};
        }
        found = std::move(**certificate);
    }
    MatchedCertificate& matched = *found;

    trace("Serial corresponde ao solicitado! Procurando chave privada...");
    auto key = find_key(session, matched.id);
    if (!key) return fail(std::move(key.error()));
    if (!*key) {
        logout_token_user(session);
        return fail(std::string(NO_KEY_TEXT));
    }

    auto chain = keys::issuer_chain(matched.value, matched.others);
    keys::TokenKey signing_key(session, **key, std::move(matched.value), std::move(chain));
    auto used = use(signing_key);
    // A failed use leaves the session as it is; closing it ends the login anyway.
    if (used) logout_token_user(session);
    return used;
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

// The token run up to the key: the module, then `before_slots` (the document is loaded there, so a
// bad one is reported after the module was found), the slots, and on each token the login, the
// certificate and its key, which `use` receives. Without a configured PIN, the PIN dialog names
// `*origin` as who asks; a null `origin` (a caller that cannot say who asks) shows no dialog.
TokenSearch search_token_key(ModuleRegistry& modules, const settings::Settings& settings,
                             const std::string& serial,
                             const std::function<Result<void>()>& before_slots,
                             const TokenKeyUse& use, const std::optional<std::string>* origin) {
    trace("Detectando biblioteca PKCS#11...");
    auto found = find_configured_pkcs11_module(modules, settings);
    if (!found) return NotOnAnyToken{std::move(found.error())};
    trace("Biblioteca encontrada: " + found->path);

    auto pin = token_pin_copy(settings);
    if (!pin) return fail(std::move(pin.error()));
    Login login{*pin, origin ? *origin : std::nullopt, {}};
    if (const PinDialogMode dialogs = pin_dialog_mode(settings); origin && !*pin && dialogs.asks)
        login.ask = [dialog = dialogs.dialog](const ui::PinQuestion& question) {
            return ui::ask_pin(dialog, question);
        };

    // The module stays loaded and initialised between runs; the slots, tokens, certificate and
    // key below are looked up afresh.
    trace("Inicializando PKCS#11...");
    const TokenModule module = std::move(found->module);

    if (auto ready = before_slots(); !ready) return fail(std::move(ready.error()));

    trace("Buscando slots com token...");
    auto slots = list_token_slots(*module);
    if (!slots) return fail(std::move(slots.error()));

    for (CK_SLOT_ID slot : *slots) {
        if (!may_hold_certificates(*module, slot)) continue;
        trace("Abrindo sessão no slot Slot { slot_id: " + std::to_string(slot) + " }");
        auto session = open_token_session(module, slot);
        if (!session) return fail(std::move(session.error()));
        // The session closes at the end of this iteration, before the next slot is opened.
        auto outcome = sign_on_token(*session, login, serial, use);
        if (auto* ended = std::get_if<Result<void>>(&outcome)) return std::move(*ended);
    }
    return NotOnAnyToken{std::string(NO_CERTIFICATE_TEXT)};
}

// The container signer of `key` in `format`, once its certificate is seen fit for signing
// documents at `now`.
Result<ContainerSigner> document_signer(keys::SigningKey& key, const SignatureFormat& format,
                                        std::chrono::system_clock::time_point now) {
    if (auto fit = keys::check_fit_for_documents(key.certificate(), now); !fit) {
        return fail(std::move(fit.error()));
    }
    return format_container_signer(
        format, std::vector<std::uint8_t>(key.certificate().begin(), key.certificate().end()),
        keys::container_signer(key));
}

// Signs the loaded document with `key`; with `placement`, visibly, the stamp's lines made from
// that certificate at the signing instant.
Result<std::string> sign_document_with_key(keys::SigningKey& key, PdfDocument&& document,
                                           const SignatureFormat& format,
                                           const std::optional<StampPlacement>& placement) {
    const auto now = std::chrono::system_clock::now();
    auto signer = document_signer(key, format, now);
    if (!signer) return fail(std::move(signer.error()));
    std::optional<Stamp> stamp;
    if (placement) {
        const std::string_view der(reinterpret_cast<const char*>(key.certificate().data()),
                                   key.certificate().size());
        stamp = Stamp{*placement, stamp_lines(stamp_holder(der), now, local_utc_offset(now))};
    }
    return sign_pdf_document(std::move(document), *signer, now, format.kind,
                             stamp ? &*stamp : nullptr);
}

// A stamp of a shape none has, or one this build cannot draw, is refused before anything else.
Result<void> check_stamp_request(const std::optional<StampRequest>& stamp) {
    if (!stamp) return {};
    if (!stamp->well_formed) return fail(std::string("Carimbo inválido"));
    if (!stamp_font_available())
        return fail(std::string("Assinatura visível indisponível nesta versão do programa"));
    return {};
}

// How a run reads and signs its document: `load` reads it, once, after the module was found (so a
// bad document is reported after a missing module) or before a store key is used; `sign` signs
// what was read with the key found.
struct DocumentSteps {
    std::function<Result<void>()> load;
    std::function<Result<void>(keys::SigningKey& key, const SignatureFormat& format)> sign;
};

// The run: the format, then a token holding the serial, else the store's certificate and key.
Result<void> run(ModuleRegistry& modules, const std::string& serial,
                 const std::optional<std::string>& formato,
                 const std::optional<std::string>& origin, const DocumentSteps& steps) {
    // Read once for the run; every way out releases the document and the module and wipes the
    // PIN copies.
    const settings::Settings settings = settings::load_settings();
    auto format = requested_format(formato, settings, std::chrono::system_clock::now());
    if (!format) return fail(std::move(format.error()));

    bool loaded = false;
    auto load_document = [&]() -> Result<void> {
        if (auto read = steps.load(); !read) return read;
        loaded = true;
        return {};
    };
    auto use_token_key = [&](keys::SigningKey& key) {
        trace("Chave privada encontrada, assinando PDF...");
        return steps.sign(key, *format);
    };

    auto on_token =
        search_token_key(modules, settings, serial, load_document, use_token_key, &origin);
    if (auto* ended = std::get_if<Result<void>>(&on_token)) return std::move(*ended);
    // No token holds the serial: the store's certificate and key, if it has them.
    auto store_key = keys::find_store_key(serial);
    if (!store_key) return fail(std::move(std::get<NotOnAnyToken>(on_token).text));
    trace("Certificado e chave encontrados no certificate store, assinando PDF...");
    if (!loaded) {
        if (auto read = load_document(); !read) return read;
    }
    return steps.sign(*store_key, *format);
}

// The JSON form's document: Base64 text in, Base64 text out; with a stamp, placed as soon as the
// document is read, so one that cannot be is refused before any key is used.
Result<std::string> run_on_text(ModuleRegistry& modules, const std::string& serial,
                                std::string&& pdf_base64, const std::optional<std::string>& formato,
                                const std::optional<StampRequest>& stamp_request,
                                const std::optional<std::string>& origin) {
    if (auto checked = check_stamp_request(stamp_request); !checked)
        return fail(std::move(checked.error()));
    std::optional<PdfDocument> document;
    std::optional<StampPlacement> placement;
    std::string signed_pdf;
    const DocumentSteps steps{
        [&]() -> Result<void> {
            auto loaded = load_pdf_document(std::move(pdf_base64));
            if (!loaded) return fail(std::move(loaded.error()));
            if (stamp_request) {
                auto placed = place_stamp(*loaded->qpdf, *stamp_request);
                if (!placed) return fail(std::move(placed.error()));
                placement = std::move(*placed);
            }
            document.emplace(std::move(*loaded));
            return {};
        },
        [&](keys::SigningKey& key, const SignatureFormat& format) -> Result<void> {
            auto signed_document =
                sign_document_with_key(key, std::move(*document), format, placement);
            document.reset();
            if (!signed_document) return fail(std::move(signed_document.error()));
            signed_pdf = std::move(*signed_document);
            return {};
        }};
    if (auto ran = run(modules, serial, formato, origin, steps); !ran)
        return fail(std::move(ran.error()));
    return signed_pdf;
}

// The raw form's document: a file, signed where it lies by an appended update.
Result<void> run_on_file(ModuleRegistry& modules, const std::string& serial,
                         const std::filesystem::path& pdf,
                         const std::optional<std::string>& formato,
                         const std::optional<std::string>& origin) {
    std::optional<PdfFile> document;
    const DocumentSteps steps{
        [&]() -> Result<void> {
            auto loaded = load_pdf_file(pdf);
            if (!loaded) return fail(std::move(loaded.error()));
            document.emplace(std::move(*loaded));
            return {};
        },
        [&](keys::SigningKey& key, const SignatureFormat& format) -> Result<void> {
            const auto now = std::chrono::system_clock::now();
            auto signer = document_signer(key, format, now);
            if (!signer) return fail(std::move(signer.error()));
            auto signed_file = sign_pdf_file(std::move(*document), *signer, now, format.kind);
            document.reset();
            return signed_file;
        }};
    return run(modules, serial, formato, origin, steps);
}

// Held for the whole of every run that reaches for a token: two runs would share the module's
// process-wide state.
std::mutex& run_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

Result<std::string> sign_pdf_with_token(ModuleRegistry& modules, const std::string& serial,
                                        std::string pdf_base64,
                                        const std::optional<std::string>& format,
                                        const std::optional<StampRequest>& stamp,
                                        const std::optional<std::string>& origin) {
    std::lock_guard lock(run_mutex());
    return run_on_text(modules, serial, std::move(pdf_base64), format, stamp, origin);
}

Result<std::string> sign_pdf_with_token(const std::string& serial, std::string pdf_base64,
                                        const std::optional<std::string>& format,
                                        const std::optional<StampRequest>& stamp,
                                        const std::optional<std::string>& origin) {
    // The run's own registry finalises its module before the lock is let go: a run in flight
    // must never see another run's C_Finalize.
    std::lock_guard lock(run_mutex());
    ModuleRegistry for_this_run;
    return run_on_text(for_this_run, serial, std::move(pdf_base64), format, stamp, origin);
}

Result<void> sign_pdf_file_with_token(ModuleRegistry& modules, const std::string& serial,
                                      const std::filesystem::path& pdf,
                                      const std::optional<std::string>& format,
                                      const std::optional<std::string>& origin) {
    std::lock_guard lock(run_mutex());
    return run_on_file(modules, serial, pdf, format, origin);
}

TokenSearch use_token_key(ModuleRegistry& modules, const std::string& serial,
                          const TokenKeyUse& use) {
    std::lock_guard lock(run_mutex());
    const settings::Settings settings = settings::load_settings();
    // These routes cannot yet say which page asks: no PIN dialog, the configured PIN only.
    return search_token_key(
        modules, settings, serial, [] { return Result<void>{}; }, use, nullptr);
}

}  // namespace agente
