#include "assinatura/keys/document_fitness.hpp"

#include <cstdio>
#include <ctime>
#include <string>

#include <openssl/x509v3.h>

#include "utils/openssl_owners.hpp"

namespace agente::keys {
namespace {

// The day of an ASN.1 time as DD/MM/AAAA, in UTC.
std::string day_text(const ASN1_TIME* time) {
    std::tm fields{};
    if (ASN1_TIME_to_tm(time, &fields) != 1) return "--/--/----";
    char text[32];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d", fields.tm_mday, fields.tm_mon + 1,
                  fields.tm_year + 1900);
    return text;
}

// Negative when `time` is earlier than `now`, zero when equal (both ends of the validity are
// valid moments), positive when later; zero too when the time cannot be read, left to validators.
int compare_with(const ASN1_TIME* time, std::chrono::system_clock::time_point now) {
    const int order = ASN1_TIME_cmp_time_t(time, std::chrono::system_clock::to_time_t(now));
    return order == -2 ? 0 : order;
}

bool usage_allows_signing(X509* certificate) {
    const std::uint32_t usage = X509_get_key_usage(certificate);
    // X509_get_key_usage gives every bit when the extension is absent.
    return (usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0;
}

}  // namespace

Result<void> check_fit_for_documents(std::span<const std::uint8_t> certificate,
                                     std::chrono::system_clock::time_point now) {
    const unsigned char* cursor = certificate.data();
    X509Owner parsed(d2i_X509(nullptr, &cursor, static_cast<long>(certificate.size())));
    if (!parsed) return {};
    const ASN1_TIME* not_after = X509_get0_notAfter(parsed.get());
    if (compare_with(not_after, now) < 0) {
        return fail("Certificado expirado em " + day_text(not_after));
    }
    const ASN1_TIME* not_before = X509_get0_notBefore(parsed.get());
    if (compare_with(not_before, now) > 0) {
        return fail("Certificado válido somente a partir de " + day_text(not_before));
    }
    if (!usage_allows_signing(parsed.get())) {
        return fail("Certificado não permite assinatura digital");
    }
    return {};
}

}  // namespace agente::keys
