/*
 * Builds the text lines of a visible signature stamp. The subject common name is read from the
 * certificate's DER and passed through the store listing's describer to get a name and a document.
 * A CPF document is masked. The date line shows an instant shifted by a UTC offset, which
 * local_utc_offset can take from this machine's time zone.
 */
#include "assinatura/stamp/stamp_text.hpp"

#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

#include "utils/certificate_description.hpp"
#include "utils/openssl_owners.hpp"
#include "utils/utc_time.hpp"

namespace agente {
namespace {

// The listing's placeholder texts; a field equal to one of them counts as not found.
constexpr std::string_view NO_NAME = "Nome não encontrado";
constexpr std::string_view NO_DOCUMENT = "Documento não encontrado";

// The first subject commonName as UTF-8, or empty.
std::string common_name(std::string_view der) {
    // d2i_X509 advances the pointer it is given, so a copy is passed; DER that does not parse
    // gives an empty name.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509Owner certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    if (!certificate) return {};
    const X509_NAME* subject = X509_get_subject_name(certificate.get());
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return {};
    unsigned char* text = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0) return {};
    std::string name(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    return name.substr(0, name.find('\0'));
}

// Accepts only the shape "123.456.789-01": punctuation at 3, 7 and 11, digits everywhere else.
bool is_cpf(std::string_view document) {
    if (document.size() != 14 || document[3] != '.' || document[7] != '.' || document[11] != '-')
        return false;
    for (std::size_t i : {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13})
        if (document[i] < '0' || document[i] > '9') return false;
    return true;
}

}  // namespace

StampHolder stamp_holder(std::string_view certificate_der) {
    const std::string name = common_name(certificate_der);
    const CertificateInfo info = describe_store_certificate({name, {}, {}, {}});
    StampHolder holder;
    // When the listing finds no name, the raw common name stands in, so the placeholder never
    // reaches the stamp.
    holder.name = info.nome == NO_NAME ? name : info.nome;
    if (info.documento != NO_DOCUMENT) holder.document = info.documento;
    return holder;
}

std::string masked_document(std::string_view document) {
    if (!is_cpf(document)) return std::string(document);
    // For "123.456.789-01", substr(3, 8) is ".456.789", giving "***.456.789-**".
    return "***" + std::string(document.substr(3, 8)) + "-**";
}

std::string stamp_date_line(std::chrono::system_clock::time_point now,
                            std::chrono::minutes utc_offset) {
    // Adding the offset and reading the instant as UTC gives the wall-clock time at that offset.
    const std::tm local = utc_time(std::chrono::system_clock::to_time_t(now + utc_offset));
    char date[32];
    std::strftime(date, sizeof date, "%d/%m/%Y %H:%M:%S", &local);
    const long long minutes = utc_offset.count();
    // Sign and magnitude are printed apart: -180 minutes prints as " -03:00".
    const long long magnitude = minutes < 0 ? -minutes : minutes;
    char offset[48];
    std::snprintf(offset, sizeof offset, " %c%02lld:%02lld", minutes < 0 ? '-' : '+',
                  magnitude / 60, magnitude % 60);
    return "Data: " + std::string(date) + offset;
}

std::chrono::minutes local_utc_offset(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    // The local calendar time read back as if it were UTC, less the instant: the offset.
    const std::tm utc = utc_time(seconds);
    // Only the sign of the day difference is used, since the two dates differ by at most a day;
    // 366 per year keeps 1 January above the previous 31 December.
    auto as_days = [](const std::tm& t) { return t.tm_year * 366LL + t.tm_yday; };
    const long long day_difference = as_days(local) - as_days(utc);
    // Local 01:30 on the day after UTC 22:30 gives 1440 + (1 - 22) * 60 + 0 = 180, that is +03:00.
    const long long minutes = (day_difference == 0 ? 0 : (day_difference > 0 ? 1440 : -1440)) +
                              (local.tm_hour - utc.tm_hour) * 60LL + (local.tm_min - utc.tm_min);
    return std::chrono::minutes(minutes);
}

std::vector<std::string> stamp_lines(const StampHolder& holder,
                                     std::chrono::system_clock::time_point now,
                                     std::chrono::minutes utc_offset) {
    std::vector<std::string> lines{"Assinado digitalmente por", holder.name};
    if (!holder.document.empty()) lines.push_back(masked_document(holder.document));
    lines.push_back(stamp_date_line(now, utc_offset));
    lines.push_back("Verifique em https://validar.iti.gov.br");
    return lines;
}

}  // namespace agente
