#include "main/backends.hpp"

#include <memory>

#include "assinatura/consent/site_consent.hpp"
#include "assinatura/sign_pdf/sign_pdf_with_token.hpp"
#include "assinatura/store/store.hpp"
#include "settings/settings_file.hpp"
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

std::string settings_stamp_text() {
    const settings::FileStamp stamp = settings::settings_file_stamp(settings::settings_file_path());
    return std::to_string(stamp.device) + "/" + std::to_string(stamp.inode) + "/" +
           std::to_string(stamp.size) + "/" + std::to_string(stamp.modified);
}

}  // namespace

http::Backend make_backends() {
    http::Backend backend;
    backend.list_store_certificates = &list_store_certificates;
    backend.sign_challenge_with_store = &sign_challenge_with_store;
    backend.sign_bytes_with_store = &sign_bytes_with_store;
    backend.sign_pdf_with_token = &sign_pdf_with_token;
    backend.describe_store_certificate = &describe_store_certificate;
    backend.is_listable_certificate = &is_listable_certificate;

    ConsentSources sources;
    sources.settings_stamp = &settings_stamp_text;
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

void announce_site_consent() {
    trace(consent_mode(read_consent_settings()).reason);
}

}  // namespace agente
