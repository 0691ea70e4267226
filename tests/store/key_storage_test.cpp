// Keys held by a CNG key storage provider, and key handles that the certificate context keeps.
#include <algorithm>

#include "store_test.hpp"
#include "utils/base64.hpp"

namespace {

using namespace agente::testing::store;
using agente::testing::store::StoreTest;

class KeyStorage : public StoreTest {
  protected:
    // Switches kept-key handling back off before the base teardown runs, so no later test inherits
    // it; the handle test relies on that teardown to see that the contexts freed their keys.
    void TearDown() override {
        agente::platform::testing::set_keys_kept_by_context(false);
        StoreTest::TearDown();
    }
    // A certificate whose RSA key the key storage provider holds (provider type 0).
    Cert add_cng_certificate(const std::string& name, const std::string& serial_hex) {
        // The certificate carries the default subject key, rsa2048(), so the key added with it
        // beside it matches.
        Cert cert = make_certificate({.serial_hex = serial_hex});
        store_.add(name, cert.get(), rsa2048().get());
        // The empty NAME.ksp file is all that sets this apart from a plain add. With it, both
        // routes sign through NCrypt, which is why an NCryptSignHash failure reaches them.
        store_.write(name + ".ksp", std::string());
        return cert;
    }
    const std::vector<std::uint8_t> digest_ = sha256("documento");
};

// The challenge route takes the serial as "5a" and the bytes route as "5A", so each route's own
// serial matching is exercised on the same certificate.
TEST_F(KeyStorage, BothRoutesSignThroughNCryptInTheirOwnByteOrder) {
    const Cert cert = add_cng_certificate("cng", "5A");

    agente::Result<agente::StoreSignature> challenge;
    traced([&] { challenge = agente::sign_challenge_with_store("5a", "desafio"); });
    ASSERT_TRUE(challenge) << challenge.error();
    auto signature = decode_base64(challenge->assinatura);
    std::ranges::reverse(signature);  // the challenge route answers least significant byte first
    EXPECT_TRUE(verify_digest(cert.get(), sha256("desafio"), signature));

    agente::Result<agente::StoreSignature> bytes;
    traced([&] { bytes = agente::sign_bytes_with_store("5A", agente::base64_encode(digest_)); });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(verify_digest(cert.get(), digest_, decode_base64(bytes->assinatura)));
    EXPECT_EQ(decode_base64(bytes->certificado), der_of(cert.get()));
}

TEST_F(KeyStorage, AFailingSigningCallIsReportedWithItsCode) {
    add_cng_certificate("cng", "5A");
    // NTE_BAD_KEY is injected at NCryptSignHash. Each route keeps the system text and code but
    // puts its own Portuguese prefix in front.
    agente::platform::testing::fail_call("NCryptSignHash", static_cast<DWORD>(NTE_BAD_KEY));
    agente::Result<agente::StoreSignature> challenge, bytes;
    traced([&] {
        challenge = agente::sign_challenge_with_store("5a", "desafio");
        bytes = agente::sign_bytes_with_store("5A", agente::base64_encode(digest_));
    });
    ASSERT_FALSE(challenge);
    EXPECT_EQ(challenge.error(), "Erro ao assinar: Bad Key. (0x80090003)");
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "Falha ao assinar os dados: Bad Key. (0x80090003)");
}

// The first certificate, "legacy", has no .ksp file and the second has one, so both key paths are
// walked while the context keeps the key handles.
TEST_F(KeyStorage, HandlesTheContextKeepsAreNeverReleasedByTheRoutes) {
    // Legacy and CNG keys alike; TearDown checks that the contexts freed them.
    store_.add("legacy", make_certificate({.serial_hex = "11"}).get(), rsa2048().get());
    add_cng_certificate("cng", "22");
    agente::platform::testing::set_keys_kept_by_context(true);
    for (const char* serial : {"11", "22"}) {
        agente::Result<agente::StoreSignature> result;
        traced([&] { result = agente::sign_challenge_with_store(serial, "desafio"); });
        EXPECT_TRUE(result) << serial;
    }
    // Both signatures must succeed while not one kept handle is released by the routes.
    EXPECT_EQ(agente::platform::testing::releases_of_kept_keys(), 0u);
}

}  // namespace
