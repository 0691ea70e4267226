#include "assinatura/store/certificate_fields.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <memory>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include "utils/openssl_owners.hpp"

namespace agente::store {
namespace {

constexpr std::string_view INVALID_DATE = "Data inválida";

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}
    bool literal(std::string_view s) {
        if (text_.substr(pos_, s.size()) != s) return false;
        pos_ += s.size();
        return true;
    }
    // Between min and max decimal digits.
    bool number(int min, int max, int& value) {
        int count = 0;
        value = 0;
        while (count < max && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            value = value * 10 + (text_[pos_++] - '0');
            ++count;
        }
        return count >= min;
    }
    bool done() const { return pos_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// "%b %e %H:%M:%S %Y GMT" to "%d/%m/%Y"; empty when the text does not fit.
std::string reformat(std::string_view printed) {
    static constexpr std::array<std::string_view, 12> MONTHS = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto month_it = std::ranges::find(MONTHS, printed.substr(0, 3));
    if (month_it == MONTHS.end()) return {};
    const int month = static_cast<int>(month_it - MONTHS.begin()) + 1;
    Reader r(printed.substr(3));
    int day = 0, hour = 0, minute = 0, second = 0, year = 0;
    if (!r.literal(" ")) return {};
    r.literal(" ");  // the blank that right-aligns a one-digit day
    if (!r.number(1, 2, day) || !r.literal(" ") || !r.number(2, 2, hour) || !r.literal(":") ||
        !r.number(2, 2, minute) || !r.literal(":") || !r.number(2, 2, second) || !r.literal(" ") ||
        !r.number(1, 4, year) || !r.literal(" GMT") || !r.done()) {
        return {};
    }
    static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int days = DAYS[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    if (day < 1 || day > days || hour > 23 || minute > 59 || second > 60) return {};
    char out[48];
    std::snprintf(out, sizeof out, "%02d/%02d/%04d", day, month, year);
    return out;
}

// The store's readers take names, serials and dates, never the public key, which OpenSSL 3
// decodes through its providers while parsing a certificate, at nine tenths of the parse's cost
// (a /certificates request of 20 certificates spent most of its time there). Certificates are
// parsed in a library context whose only provider is the null one: the key is left undecoded and
// every other field is read as before. Made once, never changed, shared by every thread.
OSSL_LIB_CTX* fields_only_context() {
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made && !OSSL_PROVIDER_load(made, "null")) {
            OSSL_LIB_CTX_free(made);
            made = nullptr;  // the default context, as before
        }
        ERR_clear_error();
        return made;
    }();
    return context;
}

}  // namespace

Certificate parse_certificate(std::span<const unsigned char> der) {
    const unsigned char* p = der.data();
    const long length = static_cast<long>(std::min<std::size_t>(der.size(), INT_MAX));
    X509* certificate = X509_new_ex(fields_only_context(), nullptr);
    // On failure d2i_X509 frees the object it was given.
    if (!certificate || !d2i_X509(&certificate, &p, length)) {
        ERR_clear_error();
        return nullptr;
    }
    return Certificate(certificate);
}

std::string common_name(const X509* certificate) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
        ERR_clear_error();
        return {};
    }
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

std::string validade(const X509* certificate) {
    BioChainOwner bio(BIO_new(BIO_s_mem()));
    std::string printed = "error";
    if (bio && ASN1_TIME_print(bio.get(), X509_get0_notAfter(certificate)) == 1) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        printed.assign(data, static_cast<std::size_t>(length));
    }
    ERR_clear_error();
    std::string date = reformat(printed);
    return date.empty() ? std::string(INVALID_DATE) : date;
}

}  // namespace agente::store
