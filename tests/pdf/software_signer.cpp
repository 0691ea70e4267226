/*
 * Makes a throwaway RSA-2048 key and a self-signed certificate, and turns them into container
 * signers for tests. The first signer signs a 32-byte digest with PKCS#1 v1.5 and SHA-256, and
 * places the raw signature in a detached CMS built by OpenSSL with no signed attributes. The
 * second signer hands the digest and attribute bytes to the agent's helpers, which decide what is
 * signed and build the container. Key and certificate are shared pointers captured by copy, so a
 * signer keeps working after its SoftwareSigner is destroyed. write_pem exports the same pair for
 * outside tools.
 */
#include "software_signer.hpp"

#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "assinatura/token/detached_container.hpp"

namespace agente::testing::pdf {

SoftwareSigner::SoftwareSigner(const char* common_name, long serial) {
    key_.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
    certificate_.reset(X509_new(), X509_free);
    X509* cert = certificate_.get();
    // Versions count from zero, so 2 marks an X.509 v3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from one hour before creation until a year after, so a verifier whose clock is
    // slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // Issuer set to the subject makes the certificate self-issued; it is then signed with its own
    // key.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key_.get());
    X509_sign(cert, key_.get(), EVP_sha256());
}

std::vector<std::uint8_t> SoftwareSigner::certificate_der() const {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate_.get(), &der);
    // i2d_X509 allocated the buffer because `der` started null; it is copied out and then freed
    // with OpenSSL's allocator.
    std::vector<std::uint8_t> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

agente::ContainerSigner SoftwareSigner::signer() const {
    return [key = key_, certificate = certificate_](std::span<const std::uint8_t, 32> digest)
               -> agente::Result<std::vector<std::uint8_t>> {
        // PKCS#1 v1.5 over the DigestInfo, as a token's CKM_RSA_PKCS signs it.
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
        // Passing a null output buffer makes the first EVP_PKEY_sign call report only the
        // signature size, which is 256 bytes for a 2048-bit key.
        std::size_t length = 0;
        if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1)
            return agente::fail("software signer: sign init");
        std::vector<unsigned char> signature(length);
        if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) != 1)
            return agente::fail("software signer: sign");

        // CMS_PARTIAL leaves the SignedData unfinished, so OpenSSL hashes no content and the
        // precomputed signature can be put in by hand. CMS_NOATTR leaves out signed attributes, so
        // that signature covers the digest directly. CMS_DETACHED leaves the content out.
        const unsigned flags =
            CMS_PARTIAL | CMS_DETACHED | CMS_BINARY | CMS_NOATTR | CMS_NOSMIMECAP;
        std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
            CMS_sign(nullptr, nullptr, nullptr, nullptr, flags), CMS_ContentInfo_free);
        CMS_SignerInfo* info =
            CMS_add1_signer(cms.get(), certificate.get(), key.get(), EVP_sha256(), flags);
        if (!info) return agente::fail("software signer: add signer");
        // The signature computed above fills the SignerInfo's signature value; no CMS_final call
        // follows.
        ASN1_STRING_set(CMS_SignerInfo_get0_signature(info), signature.data(),
                        static_cast<int>(length));
        unsigned char* der = nullptr;
        const int der_length = i2d_CMS_ContentInfo(cms.get(), &der);
        if (der_length <= 0) return agente::fail("software signer: encode");
        std::vector<std::uint8_t> out(der, der + der_length);
        OPENSSL_free(der);
        return out;
    };
}

agente::ContainerSigner SoftwareSigner::signer(const agente::SignatureFormat& format) const {
    auto sign =
        [key = key_, certificate = certificate_der()](
            std::span<const std::uint8_t, 32> digest,
            std::span<const std::uint8_t> attributes) -> agente::Result<std::vector<std::uint8_t>> {
        // The 32 bytes that are actually signed come from digest_to_sign, given the document
        // digest and the attribute bytes.
        auto signed_digest = agente::digest_to_sign(digest, attributes);
        if (!signed_digest) return agente::fail("software signer: digest");
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
        std::size_t length = 0;
        if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_sign(ctx.get(), nullptr, &length, signed_digest->data(), 32) != 1)
            return agente::fail("software signer: sign init");
        std::vector<std::uint8_t> signature(length);
        if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, signed_digest->data(), 32) != 1)
            return agente::fail("software signer: sign");
        // The second call can report fewer bytes than the size returned by the first call;
        // trimming keeps any unused tail out of the container.
        signature.resize(length);
        return agente::build_detached_container(certificate, signature, attributes);
    };
    return agente::format_container_signer(format, certificate_der(), sign);
}

void SoftwareSigner::write_pem(const std::string& key_path, const std::string& cert_path) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> key(BIO_new_file(key_path.c_str(), "w"), BIO_free);
    // The key is written as unencrypted PEM: no cipher and no passphrase are given.
    PEM_write_bio_PrivateKey(key.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::unique_ptr<BIO, decltype(&BIO_free)> cert(BIO_new_file(cert_path.c_str(), "w"), BIO_free);
    PEM_write_bio_X509(cert.get(), certificate_.get());
}

}  // namespace agente::testing::pdf
