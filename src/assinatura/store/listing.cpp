/*
 * Lists the current user's "MY" system store. Each certificate becomes a record holding its DER in
 * base64 and, when it parses, its common name, serial and notAfter date. The entries listing also
 * tells whether the store offers a private key. The plain listing fails on an empty store; the
 * entries listing returns an empty vector instead.
 */
#include <span>

#include "assinatura/store/certificate_fields.hpp"
#include "assinatura/store/handles.hpp"
#include "assinatura/store/store.hpp"
#include "utils/base64.hpp"
#include "utils/serial.hpp"

namespace agente {
namespace {

StoreCertificate record_of(PCCERT_CONTEXT context) {
    return certificate_record({context->pbCertEncoded, context->cbCertEncoded});
}

// Whether the store offers a private key for the context: the key-provider property is there
// only when a key file is readable, private to its owner and matches the certificate.
bool has_private_key(PCCERT_CONTEXT context) {
    // A null buffer asks only for the property's size; success means the property exists.
    DWORD size = 0;
    return CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ==
           TRUE;
}

}  // namespace

StoreCertificate certificate_record(std::span<const unsigned char> der) {
    using namespace store;
    StoreCertificate record;
    record.base64 = base64_encode(der);
    // A certificate that does not parse still gets a record, with only base64 filled in.
    if (Certificate certificate = parse_certificate(der)) {
        record.common_name = common_name(certificate.get());
        record.serial = serial_text(certificate.get());
        record.validade = validade(certificate.get());
    }
    return record;
}

Result<std::vector<StoreCertificate>> list_store_certificates() {
    using namespace store;
    StoreHandle handle(CertOpenSystemStoreA(0, "MY"));
    if (!handle) return fail("Erro ao abrir certificate store: " + windows_error_text());

    std::vector<StoreCertificate> certificates;
    {
        CertificateWalk walk(handle.get());
        while (PCCERT_CONTEXT context = walk.next()) certificates.push_back(record_of(context));
    }
    // The walk's block has already ended, freeing its last context, before the store is closed
    // here.
    handle.reset();
    if (certificates.empty()) {
        return fail(std::string(NO_STORE_CERTIFICATE_TEXT));
    }
    return certificates;
}

Result<std::vector<StoreEntry>> list_store_entries() {
    using namespace store;
    StoreHandle handle(CertOpenSystemStoreA(0, "MY"));
    if (!handle) return fail("Erro ao abrir certificate store: " + windows_error_text());

    std::vector<StoreEntry> entries;
    {
        CertificateWalk walk(handle.get());
        while (PCCERT_CONTEXT context = walk.next()) {
            entries.push_back({record_of(context), has_private_key(context)});
        }
    }
    return entries;
}

}  // namespace agente
