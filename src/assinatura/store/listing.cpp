#include <span>

#include "assinatura/store/certificate_fields.hpp"
#include "assinatura/store/handles.hpp"
#include "assinatura/store/store.hpp"
#include "utils/base64.hpp"
#include "utils/serial.hpp"

namespace agente {

Result<std::vector<StoreCertificate>> list_store_certificates() {
    using namespace store;
    StoreHandle handle(CertOpenSystemStoreA(0, "MY"));
    if (!handle) return fail("Erro ao abrir certificate store: " + windows_error_text());

    std::vector<StoreCertificate> certificates;
    {
        CertificateWalk walk(handle.get());
        while (PCCERT_CONTEXT context = walk.next()) {
            const std::span<const unsigned char> der(context->pbCertEncoded,
                                                     context->cbCertEncoded);
            StoreCertificate record;
            record.base64 = base64_encode(der);
            if (Certificate certificate = parse_certificate(der)) {
                record.common_name = common_name(certificate.get());
                record.serial = serial_text(certificate.get());
                record.validade = validade(certificate.get());
            }
            certificates.push_back(std::move(record));
        }
    }
    handle.reset();
    if (certificates.empty()) {
        return fail("Nenhum certificado encontrado no Windows Certificate Store");
    }
    return certificates;
}

}  // namespace agente
