// Every key the agent reaches on every signing route: /sign_pdf's run signs with the store's key
// when no token holds the serial, the store routes sign with a token's key when the store has
// none, and a certificate unfit for documents is refused before any key is used. Signatures are
// checked by OpenSSL, signed PDFs by pdfsig, qpdf and openssl cms.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "assinatura/sign_pdf/any_key_routes.hpp"
#include "assinatura/sign_pdf/sign_pdf_with_token.hpp"
#include "assinatura/sign_pdf/testing.hpp"
#include "assinatura/store/store.hpp"
#include "fixtures.hpp"
#include "platform/testing.hpp"
#include "settings/settings.hpp"
#include "support.hpp"
#include "test_support.hpp"
#include "utils/base64.hpp"
#include "utils/serial.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;
namespace store_fixture = agente::testing::store;

const std::string NO_MODULE = "Nenhuma biblioteca PKCS#11 válida encontrada.";
const std::string NO_CERTIFICATE = "Certificado com esse serial não encontrado.";

struct Outcome {
    Result<std::string> result;
    std::string trace;
};

class AnyKeyTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    store_fixture::TempStore store;
    const std::string pdf = agente::testing::pdf::simple_pdf();

    void SetUp() override {
        testing::reset_token_pin_setting();
        agente::platform::testing::clear_failures();
        use_module(dir / "no-such-module.so");
    }
    void TearDown() override {
        agente::platform::testing::clear_failures();
        testing::reset_token_pin_setting();
        EXPECT_EQ(agente::platform::testing::open_handles(),
                  agente::platform::testing::OpenHandles{});
    }

    void use_module(const fs::path& module) {
        fs::create_directories(dir / "agente-pki");
        write_text(settings::settings_file_path(),
                   "pkcs11_module = " + module.string() + "\ntoken_pin = " + USER_PIN + "\n");
        ::chmod(settings::settings_file_path().c_str(), 0600);
        testing::reset_token_pin_setting();
    }

    Outcome sign(const std::string& serial, const std::optional<std::string>& format = {}) {
        agente::testing::pdf::StderrCapture capture;
        auto result = sign_pdf_with_token(serial, agente::testing::pdf::base64(pdf), format);
        if (result) result = agente::testing::pdf::unbase64(*result);
        return {std::move(result), capture.text()};
    }
};

// A leaf issued by an intermediate CA of the fixed test root, its key in the store beside the
// intermediate's and the root's certificates.
struct StoreHierarchy {
    store_fixture::Cert intermediate =
        store_fixture::make_certificate({.common_name = "AC INTERMEDIARIA",
                                         .serial_hex = "77",
                                         .key = store_fixture::rsa2048_other(),
                                         .ca = true});
    store_fixture::Cert leaf =
        store_fixture::make_certificate({.serial_hex = "5A1B",
                                         .key_usage = "digitalSignature,nonRepudiation",
                                         .issuer = intermediate,
                                         .issuer_key = store_fixture::rsa2048_other()});

    explicit StoreHierarchy(const store_fixture::TempStore& store) {
        store.add("1-ac", intermediate.get());
        store.add("2-raiz", store_fixture::test_ca_certificate().get());
        store.add("3-titular", leaf.get(), store_fixture::rsa2048().get());
    }
};

// openssl cms verifies the container up to the root alone, so the container carries the
// intermediate.
void expect_chain_verifies(const std::string& signed_pdf) {
    TempDir check;
    const std::string der = agente::testing::pdf::last_container(signed_pdf);
    const auto range = agente::testing::pdf::last_byte_range(signed_pdf);
    write_text(check / "container.der", der);
    write_text(check / "covered.bin", signed_pdf.substr(0, range.a) + signed_pdf.substr(range.b));
    write_text(check / "root.pem",
               store_fixture::pem_of(store_fixture::test_ca_certificate().get()));
    const auto result = agente::testing::run_command(
        "openssl cms -verify -binary -inform DER -purpose any -in " +
        (check / "container.der").string() + " -content " + (check / "covered.bin").string() +
        " -CAfile " + (check / "root.pem").string() + " -out /dev/null");
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST_F(AnyKeyTest, TheStoresKeySignsEveryFormatWhenNoTokenHoldsTheSerial) {
    StoreHierarchy hierarchy(store);
    SoftHsm hsm{dir / "hsm"};
    hsm.init_token("Token");
    hsm.add_key_and_certificate("Token", "rsa:2048", "01");

    struct Case {
        const char* label;
        bool token;  // a SoftHSM2 token without the serial; else no module at all
        std::optional<std::string> format;
        const char* sub_filter;
    };
    for (const Case& c :
         {Case{"no module, PKCS #7", false, std::nullopt, "adbe.pkcs7.detached"},
          Case{"no module, PAdES", false, "pades", "ETSI.CAdES.detached"},
          Case{"no module, ICP-Brasil", false, "pades-icp-brasil", "ETSI.CAdES.detached"},
          Case{"another certificate on the token", true, "pades", "ETSI.CAdES.detached"}}) {
        SCOPED_TRACE(c.label);
        use_module(c.token ? fs::path(SOFTHSM_MODULE) : dir / "no-such-module.so");
        auto [result, trace] = sign("5a1b", c.format);
        ASSERT_TRUE(result) << result.error() << trace;
        agente::testing::pdf::expect_valid_signed_pdf(*result, c.label);
        expect_chain_verifies(*result);
        EXPECT_NE(result->find(std::string("/SubFilter /") + c.sub_filter), std::string::npos);
        EXPECT_NE(trace.find("Certificado e chave encontrados no certificate store, assinando "
                             "PDF...\n"),
                  std::string::npos)
            << trace;
        EXPECT_EQ(trace.find("Chave privada encontrada, assinando PDF..."), std::string::npos);
    }
}

TEST_F(AnyKeyTest, ATokensKeyCarriesTheIntermediateTheTokenHolds) {
    StoreHierarchy hierarchy(store);
    fs::remove_all(store.directory());
    SoftHsm hsm{dir / "hsm"};
    hsm.init_token("Token");
    const auto put = [&](const char* name, const store_fixture::Cert& cert, const char* id) {
        const auto der = store_fixture::der_of(cert.get());
        write_text(dir / name, std::string(der.begin(), der.end()));
        hsm.add_certificate("Token", dir / name, id);
    };
    put("ac.der", hierarchy.intermediate, "03");
    write_text(dir / "leaf.key", store_fixture::key_pem(store_fixture::rsa2048().get()));
    hsm.import_key("Token", dir / "leaf.key", "02");
    put("leaf.der", hierarchy.leaf, "02");
    use_module(SOFTHSM_MODULE);

    auto [result, trace] = sign("5A1B", "pades");
    ASSERT_TRUE(result) << result.error() << trace;
    agente::testing::pdf::expect_valid_signed_pdf(*result, "token with its chain");
    expect_chain_verifies(*result);
}

TEST_F(AnyKeyTest, WithNeitherHolderTheTokenRunsTextStands) {
    // The store has the certificate but no key for it.
    store.add("1", store_fixture::make_certificate({.serial_hex = "5A1B"}).get());
    SoftHsm hsm{dir / "hsm"};
    hsm.init_token("Token");
    hsm.add_key_and_certificate("Token", "rsa:2048", "01");

    for (const auto& [module, text] : {std::pair{dir / "no-such-module.so", NO_MODULE},
                                       std::pair{fs::path(SOFTHSM_MODULE), NO_CERTIFICATE}}) {
        SCOPED_TRACE(module.string());
        use_module(module);
        EXPECT_EQ(sign("5A1B").result.error(), text);
        EXPECT_EQ(sign("77").result.error(), text);
    }
    // Without any holder, a PDF that is not one is still not looked at.
    use_module(dir / "no-such-module.so");
    agente::testing::pdf::StderrCapture capture;
    EXPECT_EQ(sign_pdf_with_token("77", "bm90IGEgUERG").error(), NO_MODULE);
}

// An unfit certificate on each holder: refused with its text, and no key used. The store's key
// calls are made to fail, so reaching them would change the answer; the fake module logs every
// call it receives.
TEST_F(AnyKeyTest, AnUnfitCertificateIsRefusedBeforeItsKeyIsUsed) {
    struct Case {
        const char* label;
        store_fixture::CertSpec spec;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"expired", {.not_after = "20240131120000Z"}, "Certificado expirado em 31/01/2024"},
        {"not yet valid",
         {.not_before = "20990102000000Z"},
         "Certificado válido somente a partir de 02/01/2099"},
        {"for encipherment only",
         {.key_usage = "keyEncipherment"},
         "Certificado não permite assinatura digital"},
        {"fit", {.key_usage = "nonRepudiation"}, ""},
    };
    FakeModule module(dir / "fake.so", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        store_fixture::CertSpec spec = c.spec;
        spec.serial_hex = "01";
        const auto certificate = store_fixture::make_certificate(spec);
        const auto der = store_fixture::der_of(certificate.get());

        // The store's key file.
        fs::remove_all(store.directory());
        store.add("1", certificate.get(), store_fixture::rsa2048().get());
        use_module(dir / "no-such-module.so");
        if (!c.error.empty()) {
            agente::platform::testing::fail_call("CryptAcquireCertificatePrivateKey",
                                                 static_cast<DWORD>(NTE_BAD_KEYSET));
            agente::platform::testing::fail_call("CryptSignHashW",
                                                 static_cast<DWORD>(NTE_BAD_KEYSET));
        }
        auto on_store = sign("01");
        EXPECT_EQ(on_store.result ? "" : on_store.result.error(), c.error);
        agente::platform::testing::clear_failures();

        // A token's key: the fake module holds the certificate and signs with its key.
        fs::remove_all(store.directory());
        write_text(module.path + ".der", std::string(der.begin(), der.end()));
        write_text(module.path + ".key", store_fixture::key_pem(store_fixture::rsa2048().get()));
        use_module(module.path);
        fs::remove(module.path + ".log");
        auto on_token = sign("01");
        EXPECT_EQ(on_token.result ? "" : on_token.result.error(), c.error);
        EXPECT_EQ(module.calls().find("Sign") != std::string::npos, c.error.empty())
            << module.calls();
    }
}

TEST_F(AnyKeyTest, TheStoreRoutesSignWithATokensKeyWhenTheStoreHasNone) {
    SoftHsm hsm{dir / "hsm"};
    hsm.init_token("Token");
    const auto der = hsm.add_key_and_certificate("Token", "rsa:2048", "01");
    const auto certificate = store_fixture::parse_der(der);
    const std::string serial = serial_text(certificate.get());
    use_module(SOFTHSM_MODULE);
    // The store holds the same certificate without its key: the challenge route passes it over.
    store.add("1", certificate.get());
    const auto digest = store_fixture::sha256("documento");
    ModuleRegistry modules;  // kept across the calls, as the agent keeps its modules

    Result<StoreSignature> challenge, bytes;
    {
        agente::testing::pdf::StderrCapture quiet;
        challenge = sign_challenge_with_any_key(modules, serial, "desafio");
    }
    ASSERT_TRUE(challenge) << challenge.error();
    auto signature = store_fixture::decode_base64(challenge->assinatura);
    std::ranges::reverse(signature);  // least significant byte first, as the store answers
    EXPECT_TRUE(store_fixture::verify_digest(certificate.get(), store_fixture::sha256("desafio"),
                                             signature));
    EXPECT_EQ(store_fixture::decode_base64(challenge->certificado), der);

    // The bytes route tries the first store certificate with the serial, which has no key: the
    // store's text stands and no token is asked.
    agente::testing::pdf::StderrCapture capture;
    bytes = sign_bytes_with_any_key(modules, serial, base64_encode(digest));
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().starts_with("Erro ao obter tamanho da propriedade: "))
        << bytes.error();
    EXPECT_EQ(capture.text().find("Detectando biblioteca PKCS#11"), std::string::npos);

    fs::remove_all(store.directory());
    bytes = sign_bytes_with_any_key(modules, serial, base64_encode(digest));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(store_fixture::verify_digest(certificate.get(), digest,
                                             store_fixture::decode_base64(bytes->assinatura)));
    EXPECT_EQ(store_fixture::decode_base64(bytes->certificado), der);

    // Neither holder: each route's store text.
    EXPECT_EQ(sign_challenge_with_any_key(modules, "77", "desafio").error(),
              "Certificado com esse serial não encontrado no Windows Certificate Store");
    EXPECT_EQ(sign_bytes_with_any_key(modules, "77", base64_encode(digest)).error(),
              "Certificado com serial 77 não encontrado");
}

}  // namespace
}  // namespace agente
