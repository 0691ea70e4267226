#include "bench_support.hpp"

#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <random>
#include <stdexcept>

namespace pdfbench {

std::string make_pdf(std::size_t size) {
    const std::size_t image = size > 2000 ? size - 2000 : 0;
    std::string noise(image, '\0');
    std::mt19937 random(42);
    for (char& c : noise) c = static_cast<char>(random());
    const std::string text = "BT /F1 12 Tf 72 720 Td (Documento de teste) Tj ET";
    const std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> /XObject << /Im1 6 0 R >> >> >>",
        "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /XObject /Subtype /Image /Width " + std::to_string(image) +
            " /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
            std::to_string(image) + " >>\nstream\n" + noise + "\nendstream"};
    std::string out = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    char line[32];
    for (std::size_t offset : offsets) {
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

agente::ContainerSigner make_openssl_signer(const std::string& key_pem_path,
                                            const std::string& cert_pem_path) {
    std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    X509* cert = certificate.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key.get());
    X509_sign(cert, key.get(), EVP_sha256());
    if (!key_pem_path.empty()) {
        std::unique_ptr<BIO, decltype(&BIO_free)> k(BIO_new_file(key_pem_path.c_str(), "w"),
                                                    BIO_free);
        PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::unique_ptr<BIO, decltype(&BIO_free)> c(BIO_new_file(cert_pem_path.c_str(), "w"),
                                                    BIO_free);
        PEM_write_bio_X509(c.get(), cert);
    }
    return [key, certificate](std::span<const std::uint8_t, 32> digest)
               -> agente::Result<std::vector<std::uint8_t>> {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
        std::size_t length = 0;
        if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1)
            return agente::fail("sign init");
        std::vector<unsigned char> signature(length);
        if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) != 1)
            return agente::fail("sign");
        const unsigned flags =
            CMS_PARTIAL | CMS_DETACHED | CMS_BINARY | CMS_NOATTR | CMS_NOSMIMECAP;
        std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
            CMS_sign(nullptr, nullptr, nullptr, nullptr, flags), CMS_ContentInfo_free);
        CMS_SignerInfo* info =
            CMS_add1_signer(cms.get(), certificate.get(), key.get(), EVP_sha256(), flags);
        if (!info) return agente::fail("add signer");
        ASN1_STRING_set(CMS_SignerInfo_get0_signature(info), signature.data(),
                        static_cast<int>(length));
        unsigned char* der = nullptr;
        const int der_length = i2d_CMS_ContentInfo(cms.get(), &der);
        if (der_length <= 0) return agente::fail("encode");
        std::vector<std::uint8_t> out(der, der + der_length);
        OPENSSL_free(der);
        return out;
    };
}

}  // namespace pdfbench
