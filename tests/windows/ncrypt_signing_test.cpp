// The CNG signing call against the real key storage provider: a fresh RSA key signs a SHA-256
// digest, and OpenSSL checks the result as a big-endian PKCS #1 v1.5 signature.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <vector>

#include "assinatura/store/private_key.hpp"

namespace {

template <class T, auto free>
using Owned = std::unique_ptr<T, decltype([](T* p) { free(p); })>;

struct NcryptObject {
    ULONG_PTR handle = 0;
    ~NcryptObject() {
        if (handle) NCryptFreeObject(handle);
    }
};

std::vector<std::uint8_t> sha256(const std::string& text) {
    std::vector<std::uint8_t> digest(32);
    unsigned size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

// The public half of a CNG RSA key as OpenSSL's key: the exported blob holds the exponent, then the
// modulus, both big-endian.
Owned<EVP_PKEY, EVP_PKEY_free> public_key_of(NCRYPT_KEY_HANDLE key) {
    DWORD size = 0;
    if (NCryptExportKey(key, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, nullptr, 0, &size, 0) != 0)
        return nullptr;
    std::vector<BYTE> blob(size);
    if (NCryptExportKey(key, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, blob.data(), size, &size, 0) != 0)
        return nullptr;
    const auto* header = reinterpret_cast<const BCRYPT_RSAKEY_BLOB*>(blob.data());
    const BYTE* exponent = blob.data() + sizeof *header;
    const BYTE* modulus = exponent + header->cbPublicExp;
    Owned<BIGNUM, BN_free> n(BN_bin2bn(modulus, static_cast<int>(header->cbModulus), nullptr));
    Owned<BIGNUM, BN_free> e(BN_bin2bn(exponent, static_cast<int>(header->cbPublicExp), nullptr));
    Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
    Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return Owned<EVP_PKEY, EVP_PKEY_free>(made);
}

bool verifies(EVP_PKEY* key, const std::vector<std::uint8_t>& digest,
              const std::vector<std::uint8_t>& signature) {
    Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key, nullptr));
    return EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                           digest.size()) == 1;
}

TEST(NCryptSigning, AFreshKeySignsTheDigestBigEndian) {
    NcryptObject provider, key;
    ASSERT_EQ(NCryptOpenStorageProvider(&provider.handle, MS_KEY_STORAGE_PROVIDER, 0), 0);
    ASSERT_EQ(
        NCryptCreatePersistedKey(provider.handle, &key.handle, BCRYPT_RSA_ALGORITHM, nullptr, 0, 0),
        0);
    DWORD bits = 2048;
    ASSERT_EQ(NCryptSetProperty(key.handle, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<PBYTE>(&bits),
                                sizeof bits, 0),
              0);
    ASSERT_EQ(NCryptFinalizeKey(key.handle, 0), 0);

    const auto digest = sha256("documento");
    auto signature = agente::store::sign_digest_with_ncrypt(key.handle, digest);
    ASSERT_TRUE(signature) << signature.error();
    ASSERT_EQ(signature->size(), 256u);
    auto public_key = public_key_of(key.handle);
    if (!public_key) GTEST_SKIP() << "this provider cannot export the public key";
    EXPECT_TRUE(verifies(public_key.get(), digest, *signature));
    std::ranges::reverse(*signature);
    EXPECT_FALSE(verifies(public_key.get(), digest, *signature));
}

TEST(NCryptSigning, AFailureIsTheWindowsErrorText) {
    NcryptObject provider;
    ASSERT_EQ(NCryptOpenStorageProvider(&provider.handle, MS_KEY_STORAGE_PROVIDER, 0), 0);
    // A provider's handle where a key's is due: every implementation refuses it (Wine also signs
    // a digest of the wrong length under SHA-256 padding, so that cannot serve as the failure).
    auto signature = agente::store::sign_digest_with_ncrypt(provider.handle, sha256("documento"));
    ASSERT_FALSE(signature);
    // "<system text> (0xXXXXXXXX)", or the bare code where the system has no text.
    EXPECT_TRUE(std::regex_match(signature.error(),
                                 std::regex(R"((.+ \(0x[0-9A-F]{8}\))|(0x[0-9A-F]{8}))")))
        << signature.error();
}

}  // namespace
