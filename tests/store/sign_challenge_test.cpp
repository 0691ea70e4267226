/*
 * Tests sign_challenge_with_store, which hashes the challenge text with SHA-256, signs it and
 * returns the signature least significant byte first. First it walks the store comparing each
 * certificate's store serial text. Only after that walk does it compare the serial as the listing
 * shows it. Either comparison ignores case. A match whose private key cannot be acquired is passed
 * over, and the next match is tried. Each run traces its steps. The failure cases check the error
 * texts and that no handle stays open, even when clean-up calls fail.
 */
#include <algorithm>
#include <cctype>

#include "store_test.hpp"
#include "utils/base64.hpp"

namespace {

using namespace agente::testing::store;
using agente::testing::store::StoreTest;

class SignChallenge : public StoreTest {
  protected:
    // Checks a /sign_challenge answer with OpenSSL: little-endian signature over SHA-256(frase).
    static void expect_signed(const agente::StoreSignature& result, const X509* signer,
                              const std::string& frase, std::size_t signature_size) {
        auto signature = decode_base64(result.assinatura);
        ASSERT_EQ(signature.size(), signature_size);
        EXPECT_FALSE(verify_digest(signer, sha256(frase), signature)) << "not little-endian";
        std::ranges::reverse(signature);
        EXPECT_TRUE(verify_digest(signer, sha256(frase), signature));
        EXPECT_EQ(decode_base64(result.certificado), der_of(signer));
    }
};

TEST_F(SignChallenge, SignsWithTheMatchingKeyAndTracesEveryStep) {
    const Cert first = make_certificate({.serial_hex = "11"});
    const Cert second = make_certificate({.serial_hex = "0A1B2C", .key = rsa2048_other()});
    const Cert third = make_certificate({.serial_hex = "ABCD"});
    store_.add("1", first.get(), rsa2048().get());
    store_.add("2", second.get(), rsa2048_other().get());
    store_.add("3", third.get(), rsa2048().get());

    agente::Result<agente::StoreSignature> result;
    // The store text of serial ABCD is "00abcd" because its top bit is set, so "00ABCD" matches it
    // with case ignored. The first two certificates are traced and passed over.
    const auto lines = traced([&] { result = agente::sign_challenge_with_store("00ABCD", "olá"); });
    ASSERT_TRUE(result) << result.error();
    expect_signed(*result, third.get(), "olá", 256);
    // 256 signature bytes give 344 Base64 characters: 86 groups of 4.
    EXPECT_EQ(result->assinatura.size(), 344u);
    const std::vector<std::string> expected = {
        "Abrindo Windows Certificate Store...",
        "Certificado encontrado com serial: 11",
        "Certificado encontrado com serial: 0a1b2c",
        "Certificado encontrado com serial: 00abcd",
        "Serial corresponde! Obtendo chave privada...",
        "Chave privada obtida, criando hash...",
        "Assinando com chave privada...",
        "Desafio: olá",
        "Assinatura (base64): " + result->assinatura,
    };
    EXPECT_EQ(lines, expected);
}

// A certificate is found by its store serial text (sign octet kept, a negative serial as its
// two's-complement octets) and by its serial as the listing publishes it, case ignored; a store
// text match wins.
TEST_F(SignChallenge, FindsByStoreOrListedSerialText) {
    // The top bit of the first octet is set, so the store text gains a 00 sign octet, which the
    // "00" case below uses.
    const std::string twenty =
        "9F3A5C7E1B2D4F6081A3C5E7092B4D6F8193A5C7";  // 20 octets, top bit set
    std::string twenty_lower = twenty;
    std::ranges::transform(twenty_lower, twenty_lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const Cert keyless = make_certificate({.serial_hex = "C35A"});
    const Cert c35a = make_certificate({.serial_hex = "C35A"});
    const Cert a1b = make_certificate({.serial_hex = "0A1B", .key = rsa2048_other()});
    const Cert edcc = make_certificate({.serial_hex = "EDCC", .key = rsa1024()});
    // -0x1234 in two octets is 0x10000 - 0x1234 = 0xEDCC, so the negative certificate's store text
    // is "edcc". The store text of the EDCC certificate is "00edcc", and its listed serial is
    // "EDCC".
    const Cert negative = make_certificate({.serial_hex = "-1234", .key = rsa2048_other()});
    const Cert zero = make_certificate({.serial_hex = "0"});
    const Cert long_serial = make_certificate({.serial_hex = twenty, .key = rsa1024()});
    // The keyless C35A certificate matches first on both passes, and each time the search moves on
    // to the keyed one.
    store_.add("1", keyless.get());  // passed over on either text: no key
    store_.add("2", c35a.get(), rsa2048().get());
    store_.add("3", a1b.get(), rsa2048_other().get());
    store_.add("4", edcc.get(), rsa1024().get());  // before the negative one in store order
    store_.add("5", negative.get(), rsa2048_other().get());
    store_.add("6", zero.get(), rsa2048().get());
    store_.add("7", long_serial.get(), rsa1024().get());

    struct Case {
        std::string serial;
        const Cert* signer;  // null: refused
    };
    // "0" and "00" both name serial zero. The refused cases carry a space, an unknown serial, an
    // extra sign octet or nothing at all.
    const Case cases[] = {
        {"C35A", &c35a},
        {"c35a", &c35a},
        {"00c35a", &c35a},
        {"0A1B", &a1b},
        {"0a1b", &a1b},
        {"-1234", &negative},
        {"edcc", &negative},
        // The other certificate's listed serial reads like the negative one's store text: the
        // store text wins. Its own store text still names it.
        {"EDCC", &negative},
        {"00edcc", &edcc},
        {"0", &zero},
        {"00", &zero},
        {twenty, &long_serial},
        {twenty_lower, &long_serial},
        {"00" + twenty_lower, &long_serial},
        {"C3 5A", nullptr},
        {"00 c3 5a", nullptr},
        {"ABCDEF", nullptr},
        {"000A1B", nullptr},  // a sign octet the certificate does not have
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        agente::Result<agente::StoreSignature> result;
        traced([&] { result = agente::sign_challenge_with_store(c.serial, "desafio"); });
        if (!c.signer) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(),
                      "Certificado com esse serial não encontrado no Windows Certificate Store");
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        // The expected signature size comes from the signer's own key: 256 for the 2048-bit keys
        // and 128 for rsa1024().
        const auto size = EVP_PKEY_get_size(X509_get0_pubkey(c.signer->get()));
        expect_signed(*result, c.signer->get(), "desafio", static_cast<std::size_t>(size));
    }
}

// With "c35a", both certificates fail the store-text pass on "00c35a". The listed-serial pass then
// matches the keyless one first and the keyed one second, as the trace shows.
TEST_F(SignChallenge, TriesTheListedSerialOnlyAfterEveryStoreText) {
    const Cert cert = make_certificate({.serial_hex = "C35A"});
    store_.add("1", make_certificate({.serial_hex = "C35A"}).get());  // no key
    store_.add("2", cert.get(), rsa2048().get());

    agente::Result<agente::StoreSignature> result;
    const auto lines = traced([&] { result = agente::sign_challenge_with_store("c35a", "x"); });
    ASSERT_TRUE(result) << result.error();
    expect_signed(*result, cert.get(), "x", 256);
    const std::vector<std::string> expected = {
        "Abrindo Windows Certificate Store...",
        "Certificado encontrado com serial: 00c35a",
        "Certificado encontrado com serial: 00c35a",
        "Certificado encontrado com serial: C35A",
        "Serial corresponde! Obtendo chave privada...",
        "Certificado encontrado com serial: C35A",
        "Serial corresponde! Obtendo chave privada...",
        "Chave privada obtida, criando hash...",
        "Assinando com chave privada...",
        "Desafio: x",
        "Assinatura (base64): " + result->assinatura,
    };
    EXPECT_EQ(lines, expected);
}

// All four certificates share serial 77, so the trace reports four key attempts, and only the
// fourth, with its 128-byte key, signs.
TEST_F(SignChallenge, PassesOverMatchesWhoseKeyCannotBeAcquired) {
    // Same serial four times: no key, an EC key (CNG), a world-readable key, then a usable one.
    const Cert none = make_certificate({.serial_hex = "77"});
    const Cert ec = make_certificate({.serial_hex = "77", .key = ec_p256()});
    const Cert exposed = make_certificate({.serial_hex = "77"});
    const Cert usable = make_certificate({.serial_hex = "77", .key = rsa1024()});
    store_.add("1", none.get());
    store_.add("2", ec.get(), ec_p256().get());
    store_.add("3", exposed.get());
    // Mode 0640 lets other users read the key file, so it is refused with a message naming the
    // path and the chmod command.
    store_.write("3.key", key_pem(rsa2048().get()), 0640);
    store_.add("4", usable.get());
    // A traditional-format PEM key with mode 0600 is accepted.
    store_.write("4.key", key_pem(rsa1024().get(), KeyFormat::traditional));

    agente::Result<agente::StoreSignature> result;
    const auto lines = traced([&] { result = agente::sign_challenge_with_store("77", "desafio"); });
    ASSERT_TRUE(result) << result.error();
    expect_signed(*result, usable.get(), "desafio", 128);
    EXPECT_EQ(std::ranges::count(lines, "Serial corresponde! Obtendo chave privada..."), 4);
    const std::string key_path = (store_.directory() / "3.key").string();
    EXPECT_EQ(std::ranges::count(lines, "Chave privada recusada: " + key_path +
                                            " pode ser lida por outros usuários; proteja-a com: "
                                            "chmod 600 " +
                                            key_path),
              1);
}

TEST_F(SignChallenge, EmptyAndLargeChallengesAreSigned) {
    const Cert cert = make_certificate({});
    store_.add("a", cert.get(), rsa2048().get());
    // An empty challenge and one of 2 << 20 bytes are both signed, and each is echoed in full in
    // the trace.
    for (const std::string& frase : {std::string(), std::string(2 << 20, 'z')}) {
        agente::Result<agente::StoreSignature> result;
        const auto lines = traced([&] { result = agente::sign_challenge_with_store("01", frase); });
        ASSERT_TRUE(result) << result.error();
        expect_signed(*result, cert.get(), frase, 256);
        EXPECT_NE(std::ranges::find(lines, "Desafio: " + frase), lines.end());
    }
}

TEST_F(SignChallenge, EveryFailureHasItsTextAndReleasesWhatItHeld) {
    store_.add("a", make_certificate({}).get(), rsa2048().get());
    struct Case {
        const char* call;
        unsigned successes;
        std::string error;
    };
    // A failed key acquisition counts as passing over the only match, so it ends in the not-found
    // text rather than its own. CryptSignHashA fails the same way whether on the size query or on
    // the signing.
    const Case cases[] = {
        {"CertOpenSystemStoreW", 0,
         "Erro ao abrir certificate store: The action was cancelled by the user. (0x8010006E)"},
        {"CryptAcquireCertificatePrivateKey", 0,
         "Certificado com esse serial não encontrado no Windows Certificate Store"},
        {"CryptCreateHash", 0, "Erro ao criar hash"},
        {"CryptHashData", 0, "Erro ao calcular hash"},
        {"CryptSignHashA", 0, "Erro ao assinar"},
        {"CryptSignHashA", 1, "Erro ao assinar"},
    };
    for (const auto& c : cases) {
        agente::platform::testing::clear_failures();
        // The smart-card cancel code is injected. Only the store-opening message carries its
        // system text and code.
        agente::platform::testing::fail_call(c.call, SCARD_W_CANCELLED_BY_USER, c.successes);
        agente::Result<agente::StoreSignature> result;
        traced([&] { result = agente::sign_challenge_with_store("01", "x"); });
        ASSERT_FALSE(result) << c.call;
        EXPECT_EQ(result.error(), c.error) << c.call;
        EXPECT_EQ(agente::platform::testing::open_handles(),
                  agente::platform::testing::OpenHandles{})
            << c.call;
    }
}

TEST_F(SignChallenge, CleanUpFailuresAreIgnored) {
    store_.add("a", make_certificate({}).get(), rsa2048().get());
    // All four clean-up calls fail, and the signature is still returned.
    for (const char* call : {"CryptDestroyHash", "CryptReleaseContext",
                             "CertFreeCertificateContext", "CertCloseStore"}) {
        agente::platform::testing::fail_call(call, ERROR_INVALID_HANDLE);
    }
    agente::Result<agente::StoreSignature> result;
    traced([&] { result = agente::sign_challenge_with_store("01", "x"); });
    EXPECT_TRUE(result);
    // Each release was still asked for once: the handles it refused are all that is left.
    EXPECT_EQ(agente::platform::testing::open_handles(),
              (agente::platform::testing::OpenHandles{1, 1, 1, 1}));
    // Frees the four handles the refused releases left, so they do not outlive this test.
    agente::platform::testing::release_open_handles();
}

}  // namespace
