// libFuzzer target for what the listing makes of a store file's bytes: the DER parse, the first
// common name, the serial text and the expiry date, then the description and the listing filter.
// The input's first byte splits it: below 128 the rest is DER, otherwise it is a common name as a
// certificate could carry it (any UTF-8, any bytes).
#include <openssl/x509.h>

#include <cstdint>
#include <span>
#include <string>

#include "assinatura/store/certificate_fields.hpp"
#include "utils/certificate_description.hpp"
#include "utils/serial.hpp"

namespace {

void describe(agente::StoreCertificate record) {
    agente::CertificateInfo info = agente::describe_store_certificate(record);
    (void)agente::is_listable_certificate(info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    std::span<const unsigned char> rest(bytes + 1, size - 1);
    if (bytes[0] >= 128) {
        describe({std::string(rest.begin(), rest.end()), "", "01", "01/01/2030"});
        return 0;
    }
    auto certificate = agente::store::parse_certificate(rest);
    if (!certificate) return 0;
    agente::StoreCertificate record;
    record.common_name = agente::store::common_name(certificate.get());
    record.validade = agente::store::validade(certificate.get());
    record.serial = agente::serial_text(certificate.get());
    describe(std::move(record));
    return 0;
}
