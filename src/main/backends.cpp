#include "main/backends.hpp"

#include <memory>

#include "assinatura/consent/site_consent.hpp"
#include "assinatura/listing/certificate_listing.hpp"
#include "assinatura/sign_pdf/any_key_routes.hpp"
#include "assinatura/sign_pdf/module_candidates.hpp"
#include "assinatura/sign_pdf/sign_pdf_with_token.hpp"
#include "assinatura/store/store.hpp"
#include "utils/certificate_description.hpp"
#include "utils/text.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

// The holder name of the store certificate whose serial text is `serial`, for the consent
// dialog; none when the store has no such certificate (a token's may not be in it).
std::optional<std::string> store_holder_name(const std::string& serial) {
    auto listed = list_store_certificates();
    if (!listed) return std::nullopt;
    for (const StoreCertificate& certificate : *listed)
        if (equal_ignoring_ascii_case(certificate.serial, serial))
            return describe_store_certificate(certificate).nome;
    return std::nullopt;
}

}  // namespace

http::Backend make_backends(std::shared_ptr<settings::OriginList> settings_file,
                            std::shared_ptr<ModuleRegistry> modules) {
    http::Backend backend;
    // The store's certificates, then those of the tokens the signing run's modules reach.
    // The file is looked at first (a stat; read again only when changed), as a request from a
    // page without an origin does not refresh it.
    auto tokens = std::make_shared<TokenCertificateCache>(modules);
    backend.list_store_certificates = [settings_file, tokens] {
        settings_file->refresh();
        const auto module_paths = pkcs11_module_candidates(*settings_file->settings());
        return list_certificates(*tokens, module_paths);
    };
    // The store's key first, a token's when the store has none for the serial.
    backend.sign_challenge_with_store = [modules](const std::string& serial,
                                                  const std::string& challenge) {
        return sign_challenge_with_any_key(*modules, serial, challenge);
    };
    backend.sign_bytes_with_store = [modules](const std::string& serial,
                                              const std::string& digest_base64) {
        return sign_bytes_with_any_key(*modules, serial, digest_base64);
    };
    backend.sign_pdf_with_token = [modules](const std::string& serial, std::string pdf_base64,
                                            const std::optional<std::string>& format,
                                            const std::optional<StampRequest>& stamp,
                                            const std::optional<std::string>& origin) {
        return sign_pdf_with_token(*modules, serial, std::move(pdf_base64), format, stamp, origin);
    };
    backend.sign_pdf_file_with_token = [modules](const std::string& serial,
                                                 const std::filesystem::path& pdf,
                                                 const std::optional<std::string>& format,
                                                 const std::optional<std::string>& origin) {
        return sign_pdf_file_with_token(*modules, serial, pdf, format, origin);
    };
    backend.describe_store_certificate = &describe_store_certificate;
    backend.is_listable_certificate = &is_listable_certificate;

    ConsentSources sources;
    sources.settings = [settings_file] { return settings_file->settings(); };
    sources.allowed_origins = [settings_file] { return settings_file->origins(); };
    sources.holder_name = &store_holder_name;
    auto consent = std::make_shared<SiteConsent>(std::move(sources));
    backend.confirm_site_access = [consent](const SiteAccess& access) {
        return consent->decide(access);
    };
    backend.known_site_decision = [consent](const SiteAccess& access) {
        return consent->known(access);
    };
    return backend;
}

void announce_site_consent(const settings::OriginList& settings_file) {
    trace(consent_mode(*settings_file.settings()).reason);
}

}  // namespace agente
