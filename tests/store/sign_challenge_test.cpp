#include <algorithm>

#include "store_test.hpp"
#include "utils/base64.hpp"

namespace {

using namespace fixtures;
using store_test::StoreTest;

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
    const auto lines = traced([&] { result = agente::sign_challenge_with_store("00ABCD", "olá"); });
    ASSERT_TRUE(result) << result.error();
    expect_signed(*result, third.get(), "olá", 256);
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

TEST_F(SignChallenge, MatchesTheStoreSerialTextOnly) {
    store_.add("c", make_certificate({.serial_hex = "C35A"}).get(), rsa2048().get());
    store_.add("d", make_certificate({.serial_hex = "0A1B"}).get(), rsa2048().get());
    const std::pair<std::string, bool> cases[] = {
        {"00C35A", true},    {"00c35a", true}, {"C35A", false}, {"00:c3:5a", false},
        {"00 C3 5A", false}, {"0a1b", true},   {"A1B", false},  {"", false},
    };
    for (const auto& [serial, found] : cases) {
        agente::Result<agente::StoreSignature> result;
        traced([&] { result = agente::sign_challenge_with_store(serial, "x"); });
        EXPECT_EQ(result.has_value(), found) << serial;
        if (!found) {
            EXPECT_EQ(result.error(),
                      "Certificado com esse serial não encontrado no Windows Certificate Store");
        }
    }
}

TEST_F(SignChallenge, PassesOverMatchesWhoseKeyCannotBeAcquired) {
    // Same serial four times: no key, an EC key (CNG), a world-readable key, then a usable one.
    const Cert none = make_certificate({.serial_hex = "77"});
    const Cert ec = make_certificate({.serial_hex = "77", .key = ec_p256()});
    const Cert exposed = make_certificate({.serial_hex = "77"});
    const Cert usable = make_certificate({.serial_hex = "77", .key = rsa1024()});
    store_.add("1", none.get());
    store_.add("2", ec.get(), ec_p256().get());
    store_.add("3", exposed.get());
    store_.write("3.key", key_pem(rsa2048().get()), 0640);
    store_.add("4", usable.get());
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
        platform::testing::clear_failures();
        platform::testing::fail_call(c.call, SCARD_W_CANCELLED_BY_USER, c.successes);
        agente::Result<agente::StoreSignature> result;
        traced([&] { result = agente::sign_challenge_with_store("01", "x"); });
        ASSERT_FALSE(result) << c.call;
        EXPECT_EQ(result.error(), c.error) << c.call;
        EXPECT_EQ(platform::testing::open_handles(), platform::testing::OpenHandles{}) << c.call;
    }
}

TEST_F(SignChallenge, CleanUpFailuresAreIgnored) {
    store_.add("a", make_certificate({}).get(), rsa2048().get());
    for (const char* call : {"CryptDestroyHash", "CryptReleaseContext",
                             "CertFreeCertificateContext", "CertCloseStore"}) {
        platform::testing::fail_call(call, ERROR_INVALID_HANDLE);
    }
    agente::Result<agente::StoreSignature> result;
    traced([&] { result = agente::sign_challenge_with_store("01", "x"); });
    EXPECT_TRUE(result);
    // Each release was still asked for once: the handles it refused are all that is left.
    EXPECT_EQ(platform::testing::open_handles(), (platform::testing::OpenHandles{1, 1, 1, 1}));
    platform::testing::release_open_handles();
}

}  // namespace
