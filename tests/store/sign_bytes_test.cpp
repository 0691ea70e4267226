/*
 * Tests sign_bytes_with_store, which takes a serial and a Base64 SHA-256 digest. It validates the
 * digest before opening the store. It then signs only the first certificate whose serial text
 * matches, case ignored, through the legacy provider. It returns the big-endian signature and the
 * certificate's DER. Along the way it traces fixed progress lines and raises a window, the
 * foreground one or else the desktop, through a recorded sequence of calls. Each injected failure
 * gives its own message, and every handle is released.
 */
#include <algorithm>

#include "store_test.hpp"
#include "utils/base64.hpp"

namespace {

using namespace agente::testing::store;
using agente::platform::testing::WindowCall;
using agente::testing::store::StoreTest;

// Wraps a plain number as a fake window handle for the recorded window calls.
HWND window(std::uintptr_t value) {
    return reinterpret_cast<HWND>(value);
}

class SignBytes : public StoreTest {
  protected:
    const std::vector<std::uint8_t> digest_ = sha256("conteúdo do documento");
    // The Base64 of the 32-byte digest is 44 characters long, which the bad-digest cases below
    // build on.
    const std::string frase_ = agente::base64_encode(digest_);
};

TEST_F(SignBytes, SignsTheDigestBigEndianAndTracesEveryStep) {
    const Cert other = make_certificate({.serial_hex = "1234"});
    const Cert cert = make_certificate({.serial_hex = "C35A"});
    store_.add("a", other.get(), rsa2048().get());
    store_.add("b", cert.get(), rsa2048().get());
    // Sets the window the fake GetForegroundWindow returns; without this the desktop path is
    // taken.
    agente::platform::testing::set_foreground_window(window(0x4242));

    agente::Result<agente::StoreSignature> result;
    // The lowercase "c35a" finds the certificate stored as C35A, and the trace prints the stored
    // form.
    const auto lines = traced([&] { result = agente::sign_bytes_with_store("c35a", frase_); });
    ASSERT_TRUE(result) << result.error();
    const auto signature = decode_base64(result->assinatura);
    // A 2048-bit RSA key gives a 256-byte signature, verified as-is, with no byte reversal.
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_TRUE(verify_digest(cert.get(), digest_, signature));
    EXPECT_EQ(decode_base64(result->certificado), der_of(cert.get()));
    const std::vector<std::string> expected = {
        "Usando Windows Certificate Store...",     "Abrindo certificate store...",
        "Certificado encontrado com serial: C35A", "Obtendo chave privada do certificado...",
        "Preparando dados para assinatura...",     "Assinando dados...",
        "Assinatura concluída com sucesso!",
    };
    EXPECT_EQ(lines, expected);

    const HWND w = window(0x4242);
    // With a foreground window, the route first makes it the top window and then takes the flag
    // away again, each time without moving or resizing it. After that it brings the window forward
    // twice.
    const std::vector<WindowCall> calls = {
        {.name = "GetForegroundWindow"},
        {.name = "SetForegroundWindow", .window = w},
        {"SetWindowPos", w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE},
        {"SetWindowPos", w, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE},
        {.name = "SetForegroundWindow", .window = w},
        {.name = "BringWindowToTop", .window = w},
        {.name = "SetForegroundWindow", .window = w},
        {.name = "BringWindowToTop", .window = w},
    };
    EXPECT_EQ(agente::platform::testing::window_calls(), calls);
}

TEST_F(SignBytes, WithoutForegroundWindowTheDesktopIsUsed) {
    // Both the certificate and its stored key use rsa1024(), so the signature is 128 bytes. No
    // foreground window is set, so GetDesktopWindow supplies the handle.
    store_.add("a", make_certificate({.key = rsa1024()}).get(), rsa1024().get());
    agente::Result<agente::StoreSignature> result;
    traced([&] { result = agente::sign_bytes_with_store("01", frase_); });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(decode_base64(result->assinatura).size(), 128u);
    const HWND d = agente::platform::testing::desktop_window();
    const std::vector<WindowCall> calls = {
        {.name = "GetForegroundWindow"},
        {.name = "GetDesktopWindow"},
        {.name = "SetForegroundWindow", .window = d},
        {.name = "BringWindowToTop", .window = d},
        {.name = "SetForegroundWindow", .window = d},
        {.name = "BringWindowToTop", .window = d},
    };
    EXPECT_EQ(agente::platform::testing::window_calls(), calls);
}

TEST_F(SignBytes, WindowCallFailuresAreIgnored) {
    store_.add("a", make_certificate({}).get(), rsa2048().get());
    agente::platform::testing::set_foreground_window(window(7));
    // Every window call fails with access denied, yet signing still succeeds.
    for (const char* call : {"SetForegroundWindow", "SetWindowPos", "BringWindowToTop"}) {
        agente::platform::testing::fail_call(call, ERROR_ACCESS_DENIED);
    }
    agente::Result<agente::StoreSignature> result;
    traced([&] { result = agente::sign_bytes_with_store("01", frase_); });
    EXPECT_TRUE(result) << result.error();
}

TEST_F(SignBytes, MatchesTheCanonicalSerialTextOnly) {
    store_.add("a", make_certificate({.serial_hex = "C35A"}).get(), rsa2048().get());
    // Only the stored serial text matches, case ignored: a leading 00, a colon or a prefix such as
    // "c35" is refused.
    const std::pair<std::string, bool> cases[] = {
        {"C35A", true}, {"c35a", true}, {"00C35A", false}, {"C3:5A", false}, {"c35", false},
    };
    for (const auto& [serial, found] : cases) {
        agente::Result<agente::StoreSignature> result;
        traced([&] { result = agente::sign_bytes_with_store(serial, frase_); });
        EXPECT_EQ(result.has_value(), found) << serial;
        if (!found) {
            EXPECT_EQ(result.error(), "Certificado com serial " + serial + " não encontrado");
        }
    }
}

// Both certificates have serial 55. The first has no key, so reading its key property fails with
// not-found, and that error ends the call.
TEST_F(SignBytes, OnlyTheFirstMatchIsTried) {
    // The first certificate with the serial has no key: the second one, with a key, is not tried.
    store_.add("1", make_certificate({.serial_hex = "55"}).get());
    store_.add("2", make_certificate({.serial_hex = "55"}).get(), rsa2048().get());
    agente::Result<agente::StoreSignature> result;
    traced([&] { result = agente::sign_bytes_with_store("55", frase_); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Erro ao obter tamanho da propriedade: Cannot find object or property. (0x80092004)");
}

TEST_F(SignBytes, KeyOfAKeyStorageProviderCannotBeOpened) {
    // An EC P-256 key is refused by the legacy provider, so opening it fails with the generic
    // provider message.
    store_.add("ec", make_certificate({.key = ec_p256()}).get(), ec_p256().get());
    agente::Result<agente::StoreSignature> result;
    traced([&] { result = agente::sign_bytes_with_store("01", frase_); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Falha ao acessar o provedor criptográfico");
}

TEST_F(SignBytes, BadDigestFailsBeforeTheStoreIsOpened) {
    store_.add("a", make_certificate({}).get(), rsa2048().get());
    const std::string d = frase_;
    // The first case, "!" (symbol 33), fails at offset 0. Dropping the last character leaves 43
    // characters and bad padding. A trailing newline is symbol 10 at offset 44, just past the 44
    // valid characters. The other cases decode but are not 32 bytes; 2 << 20 is 2097152.
    const std::pair<std::string, std::string> cases[] = {
        {"!" + d.substr(1), "Erro ao decodificar Base64: Invalid symbol 33, offset 0."},
        {d.substr(0, d.size() - 1), "Erro ao decodificar Base64: Invalid padding"},
        {d + "\n", "Erro ao decodificar Base64: Invalid symbol 10, offset 44."},
        {"", "Hash SHA-256 inválido: esperados 32 bytes, recebidos 0 bytes"},
        {agente::base64_encode(std::vector<std::uint8_t>(31, 1)),
         "Hash SHA-256 inválido: esperados 32 bytes, recebidos 31 bytes"},
        {agente::base64_encode(std::vector<std::uint8_t>(33, 1)),
         "Hash SHA-256 inválido: esperados 32 bytes, recebidos 33 bytes"},
        {agente::base64_encode(std::vector<std::uint8_t>(2 << 20, 1)),
         "Hash SHA-256 inválido: esperados 32 bytes, recebidos 2097152 bytes"},
    };
    // A store that cannot be opened shows the check comes first.
    agente::platform::testing::fail_call("CertOpenSystemStoreW", ERROR_ACCESS_DENIED);
    // Every case traces only the first line and never reaches the failing store opening, so
    // validation comes first.
    for (const auto& [frase, error] : cases) {
        agente::Result<agente::StoreSignature> result;
        const auto lines = traced([&] { result = agente::sign_bytes_with_store("01", frase); });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), error);
        EXPECT_EQ(lines, std::vector<std::string>{"Usando Windows Certificate Store..."});
    }
}

TEST_F(SignBytes, EveryFailureHasItsTextAndReleasesWhatItHeld) {
    store_.add("a", make_certificate({}).get(), rsa2048().get());
    struct Case {
        const char* call;
        unsigned successes;
        std::string error;
    };
    // The successes count lets the failure hit a later use of the same call.
    // CertGetCertificateContextProperty fails on the size query at 0 and on the fetch at 1.
    // CryptSignHashW likewise fails on the signature size at 0 and on the signing at 1.
    const Case cases[] = {
        {"CertOpenSystemStoreW", 0,
         "Falha ao abrir o certificate store: Access is denied. (0x80070005)"},
        {"CertGetCertificateContextProperty", 0,
         "Erro ao obter tamanho da propriedade: Access is denied. (0x80070005)"},
        {"CertGetCertificateContextProperty", 1,
         "Erro ao obter propriedade: Access is denied. (0x80070005)"},
        {"CryptAcquireContextW", 0, "Falha ao acessar o provedor criptográfico"},
        {"CryptCreateHash", 0, "Falha ao criar hash object"},
        {"CryptSetHashParam", 0, "Falha ao definir valor do hash"},
        {"CryptSignHashW", 0, "Falha ao obter tamanho da assinatura"},
        {"CryptSignHashW", 1, "Falha ao assinar os dados"},
    };
    for (const auto& c : cases) {
        // Clears the previous case's injected failure so that only this case's call fails.
        agente::platform::testing::clear_failures();
        agente::platform::testing::fail_call(c.call, ERROR_ACCESS_DENIED, c.successes);
        agente::Result<agente::StoreSignature> result;
        traced([&] { result = agente::sign_bytes_with_store("01", frase_); });
        ASSERT_FALSE(result) << c.call;
        EXPECT_EQ(result.error(), c.error) << c.call;
        // After each failure, no handle may be left open.
        EXPECT_EQ(agente::platform::testing::open_handles(),
                  agente::platform::testing::OpenHandles{})
            << c.call;
    }
}

TEST_F(SignBytes, UnknownCodeGivesTheCodeAlone) {
    store_.add("a", make_certificate({}).get(), rsa2048().get());
    // An unknown code has no system text, so only the hex code follows the prefix.
    agente::platform::testing::fail_call("CertGetCertificateContextProperty", 0xE0001234);
    agente::Result<agente::StoreSignature> result;
    traced([&] { result = agente::sign_bytes_with_store("01", frase_); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Erro ao obter tamanho da propriedade: 0xE0001234");
}

}  // namespace
