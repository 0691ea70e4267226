// The detached PKCS #7 container signed on a real SoftHSM2 token, checked byte by byte and by
// OpenSSL as a standard reader.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "assinatura/token/pkcs11_error.hpp"
#include "assinatura/token/sign_digest_on_token.hpp"
#include "assinatura/token/token_operations.hpp"
#include "test_support.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;
using Bytes = std::vector<std::uint8_t>;

// When the needle is absent, *at is set to haystack.size(). An empty needle matches at 0.
bool contains(const Bytes& haystack, const Bytes& needle, std::size_t* at = nullptr) {
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    if (at) *at = static_cast<std::size_t>(it - haystack.begin());
    return it != haystack.end();
}

class SignatureTest : public ::testing::TestWithParam<std::string> {
  protected:
    TempDir dir;
    // Declared after dir, so the token store lies inside the temporary directory that is
    // constructed first.
    SoftHsm hsm{dir / "hsm"};

    struct Signed {
        Result<Bytes> container;
        Bytes certificate;
    };

    // Runs the whole signing path on a fresh token: the key and certificate get id 01, the first
    // slot is used, exactly one private key must be found, and only the SHA-256 digest of data
    // reaches the token. The certificate is returned as well, so the test can find it in the
    // container.
    Signed sign(const std::string& key_type, const std::string& data) {
        hsm.init_token("Token");
        auto certificate = hsm.add_key_and_certificate("Token", key_type, "01");
        auto module = load_token_module(SOFTHSM_MODULE);
        EXPECT_TRUE(module);
        auto slots = list_token_slots(**module);
        EXPECT_TRUE(slots && !slots->empty());
        auto session = open_token_session(*module, slots->front());
        EXPECT_TRUE(session);
        EXPECT_TRUE(login_token_user(*session, USER_PIN));
        auto keys = find_token_objects(*session, CKO_PRIVATE_KEY);
        EXPECT_TRUE(keys && keys->size() == 1);
        std::array<std::uint8_t, 32> digest{};
        SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
        return {sign_digest_on_token(digest, certificate, *session, keys->front()), certificate};
    }
};

TEST_P(SignatureTest, ContainerVerifiesAsDetachedSignatureWithoutSignedAttributes) {
    const std::string data = "%PDF-1.7 intervalos assinados \x00\xff do documento";
    auto [container, certificate] = sign(GetParam(), data);
    ASSERT_TRUE(container) << container.error();
    const Bytes& der = *container;

    // Outer SEQUENCE in the two-byte form, its length the size minus 4.
    ASSERT_GT(der.size(), 4u);
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[1], 0x82);
    // 0x30 is SEQUENCE and 0x82 says two length bytes follow, so the header is 4 bytes. For
    // example, a 1500-byte container carries 0x05 0xD8, which is 1496.
    EXPECT_EQ(std::size_t(der[2]) << 8 | der[3], der.size() - 4);
    // The certificate once, unchanged, right after the certificates field's tag and length.
    std::size_t at = 0;
    ASSERT_TRUE(contains(der, certificate, &at));
    // 0xA0 is the context tag [0] of the certificates field. The 0x82 form needs a certificate
    // longer than 255 bytes.
    EXPECT_EQ(der[at - 4], 0xA0);
    EXPECT_EQ(der[at - 3], 0x82);
    EXPECT_EQ(std::size_t(der[at - 2]) << 8 | der[at - 1], certificate.size());
    // The encryptedDigest is the last element, as long as the modulus.
    Bytes signature_header =
        GetParam() == "rsa:2048" ? Bytes{0x04, 0x82, 0x01, 0x00} : Bytes{0x04, 0x81, 0x80};
    // An RSA signature is as long as the modulus. 2048 bits give 256 bytes, written 0x04 0x82 0x01
    // 0x00. 1024 bits give 128 bytes, which at 0x80 or more already needs the 0x81 form.
    std::size_t signature_length = GetParam() == "rsa:2048" ? 256 : 128;
    // Keeps the iterator arithmetic below within the buffer.
    ASSERT_GT(der.size(), signature_length + signature_header.size());
    EXPECT_TRUE(std::equal(signature_header.begin(), signature_header.end(),
                           der.end() - signature_length - signature_header.size()));

    // The signer named by the certificate's own issuer and serialNumber encodings.
    const unsigned char* cursor = certificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        d2i_X509(nullptr, &cursor, long(certificate.size())), X509_free);
    ASSERT_TRUE(x509);
    unsigned char* issuer = nullptr;
    unsigned char* serial = nullptr;
    // With a null output pointer, each i2d call allocates the encoding itself, which is freed with
    // OPENSSL_free below.
    int issuer_length = i2d_X509_NAME(X509_get_issuer_name(x509.get()), &issuer);
    int serial_length = i2d_ASN1_INTEGER(X509_get_serialNumber(x509.get()), &serial);
    Bytes signer_id(issuer, issuer + issuer_length);
    signer_id.insert(signer_id.end(), serial, serial + serial_length);
    OPENSSL_free(issuer);
    OPENSSL_free(serial);
    ASSERT_LT(signer_id.size(), 256u);
    // Puts the SEQUENCE tag of IssuerAndSerialNumber and a one-byte long-form length in front. The
    // size is read before the insertion happens.
    signer_id.insert(signer_id.begin(),
                     {std::uint8_t(0x30), std::uint8_t(0x81), std::uint8_t(signer_id.size())});
    // Below 0x80 the short form is used: a 100-byte body ends up as 0x30 0x64, while a 200-byte
    // body keeps 0x30 0x81 0xC8.
    if (signer_id.size() - 3 < 0x80) signer_id.erase(signer_id.begin() + 1);
    Bytes after_certificate(der.begin() + long(at + certificate.size()), der.end());
    // Searching only after the certificate keeps the certificate's own bytes from matching. 02 01
    // 01 is the INTEGER 1 of the SignerInfo version.
    EXPECT_TRUE(contains(after_certificate, Bytes{0x02, 0x01, 0x01}));
    EXPECT_TRUE(contains(after_certificate, signer_id));

    // A standard reader: openssl cms verifies it against the content as a detached signature.
    write_text(dir / "data.bin", data);
    write_text(dir / "sig.p7s", std::string(der.begin(), der.end()));
    // -binary keeps the bytes untranslated and -noverify skips the certificate chain, so only the
    // signature over the content is checked.
    EXPECT_TRUE(run("openssl cms -verify -binary -inform DER -noverify -in " +
                    (dir / "sig.p7s").string() + " -content " + (dir / "data.bin").string() +
                    " -out /dev/null"));
    // ... and finds no signed attributes, and the content is not inside.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(der.data(), int(der.size())),
                                                 BIO_free);
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_bio(in.get(), nullptr), CMS_ContentInfo_free);
    ASSERT_TRUE(cms);
    // 1 means the container holds no eContent.
    EXPECT_EQ(CMS_is_detached(cms.get()), 1);
    auto* signers = CMS_get0_SignerInfos(cms.get());
    ASSERT_EQ(sk_CMS_SignerInfo_num(signers), 1);
    // OpenSSL reports -1 rather than 0 when the signer has no signed attributes field at all.
    EXPECT_EQ(CMS_signed_get_attr_count(sk_CMS_SignerInfo_value(signers, 0)), -1);
    // Another content does not verify.
    write_text(dir / "other.bin", data + " ");
    // One appended byte changes the digest, so verification must end with a nonzero status.
    EXPECT_NE(std::system(("openssl cms -verify -binary -inform DER -noverify -in " +
                           (dir / "sig.p7s").string() + " -content " +
                           (dir / "other.bin").string() + " -out /dev/null >/dev/null 2>&1")
                              .c_str()),
              0);
}

INSTANTIATE_TEST_SUITE_P(RsaKeys, SignatureTest, ::testing::Values("rsa:2048", "rsa:1024"),
                         [](const auto& info) {
                             return info.param == "rsa:2048" ? "Rsa2048" : "Rsa1024";
                         });

// Reuses the fixture without a parameter. sign never calls GetParam, so TEST_F works here.
class EcSignatureTest : public SignatureTest {};

TEST_F(EcSignatureTest, EcKeyGivesTheSigningFailure) {
    auto [container, certificate] = sign("ec", "dados");
    ASSERT_FALSE(container);
    // SoftHSM2 refuses it at C_Sign; other tokens already at C_SignInit.
    EXPECT_EQ(container.error().rfind("Erro ao assinar: Function::Sign", 0), 0u)
        << container.error();
}

}  // namespace
}  // namespace agente
