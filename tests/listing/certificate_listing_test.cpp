// The merged listing in process: the store's certificates first, then the tokens' not already
// listed, each once; without a token certificate, the store listing as it is.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <sstream>
#include <thread>

#include "assinatura/listing/certificate_listing.hpp"
#include "assinatura/sign_pdf/sign_pdf_with_token.hpp"
#include "assinatura/sign_pdf/testing.hpp"
#include "assinatura/store/store.hpp"
#include "fixtures.hpp"
#include "settings/settings.hpp"
#include "stderr_capture.hpp"
#include "support.hpp"
#include "test_support.hpp"
#include "utils/base64.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;
namespace store_fixtures = agente::testing::store;

using Listing = Result<std::vector<StoreCertificate>>;

// A listing as one comparable text: every member of every record, or the failure.
std::string text_of(const Listing& listing) {
    if (!listing) return "falha: " + listing.error();
    std::string text;
    for (const auto& c : listing.value())
        text += c.common_name + "|" + c.serial + "|" + c.validade + "|" + c.base64 + "\n";
    return text;
}

std::string base64_of(const std::vector<std::uint8_t>& der) {
    return base64_encode(der);
}

std::vector<std::string> base64_list(const Listing& listing) {
    std::vector<std::string> out;
    if (listing)
        for (const auto& c : *listing) out.push_back(c.base64);
    return out;
}

std::size_t count_calls(const FakeModule& module, const std::string& call) {
    std::istringstream in(module.calls());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == call;
    return n;
}

std::string serial_of(const std::vector<std::uint8_t>& der) {
    return certificate_record(der).serial;
}

store_fixtures::Cert certificate(const std::string& name, const std::string& serial) {
    return store_fixtures::make_certificate(
        {.common_name = name + ":12345678901", .serial_hex = serial});
}

class CertificateListingTest : public ::testing::Test {
  protected:
    TempDir dir;
    store_fixtures::TempStore store;
    std::shared_ptr<ModuleRegistry> registry = std::make_shared<ModuleRegistry>();
    std::chrono::steady_clock::time_point now{};
    TokenCertificateCache tokens{registry, [this] { return now; }};

    void add_to_store(const std::string& name, const store_fixtures::Cert& c) {
        store.add(name, c.get());
    }
    fs::path der_file(const store_fixtures::Cert& c, const std::string& name) {
        const auto der = store_fixtures::der_of(c.get());
        write_text(dir / (name + ".der"), std::string(der.begin(), der.end()));
        return dir / (name + ".der");
    }
};

TEST_F(CertificateListingTest, StoreFirstThenTokensEachCertificateOnce) {
    const auto in_store = certificate("SÓ NO REPOSITÓRIO", "A1");
    const auto in_both = certificate("NOS DOIS", "B2");
    const auto on_token = certificate("SÓ NO TOKEN", "C3");
    add_to_store("1", in_store);
    add_to_store("2", in_both);
    SoftHsm hsm(dir / "hsm");
    hsm.init_token("Token");
    hsm.add_certificate("Token", der_file(in_both, "both"), "01");
    hsm.add_certificate("Token", der_file(on_token, "token"), "02");
    // The same certificate as a second object, as a token that holds it for two keys.
    hsm.add_certificate("Token", der_file(on_token, "token"), "03");

    const std::vector<std::string> paths = {(dir / "ausente.so").string(), SOFTHSM_MODULE};
    const Listing listed = list_certificates(tokens, paths);

    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(base64_list(listed),
              (std::vector<std::string>{base64_of(store_fixtures::der_of(in_store.get())),
                                        base64_of(store_fixtures::der_of(in_both.get())),
                                        base64_of(store_fixtures::der_of(on_token.get()))}));
    // Described by the store's own reading of a certificate.
    EXPECT_EQ((*listed)[2].common_name, "SÓ NO TOKEN:12345678901");
    EXPECT_EQ((*listed)[2].serial, "C3");
    EXPECT_EQ((*listed)[2].validade, "31/12/2049");
}

TEST_F(CertificateListingTest, WithoutATokenCertificateTheStoreListingIsUnchanged) {
    FakeModule no_token(dir / "no-token.so", "slots 0");
    // Its objects carry no CKA_VALUE: a token with no certificate to give.
    FakeModule no_value(dir / "no-value.so", "objects 3");
    FakeModule broken(dir / "broken.so", "fail GetSlotList 0x30");
    const std::vector<std::vector<std::string>> module_lists = {
        {},
        {(dir / "ausente.so").string()},
        {no_token.path, no_value.path, broken.path},
    };
    for (bool empty_store : {true, false}) {
        if (!empty_store) add_to_store("1", certificate("TITULAR", "1"));
        const std::string store_only = text_of(list_store_certificates());
        for (const auto& paths : module_lists) {
            SCOPED_TRACE(::testing::Message()
                         << "store empty " << empty_store << ", modules " << paths.size());
            agente::testing::StderrCapture quiet;
            EXPECT_EQ(text_of(list_certificates(tokens, paths)), store_only);
        }
    }
}

TEST_F(CertificateListingTest, TokenPluggedInAndPulledOutShowsInTheNextListing) {
    const auto token_certificate = self_signed_certificate("TOKEN:12345678901");
    FakeModule fake(dir / "fake.so", "slots 0");
    write_text(fake.path + ".der", std::string(token_certificate.begin(), token_certificate.end()));
    const std::vector<std::string> paths = {fake.path};

    // An empty store with a token: the token's certificate alone, not the store's failure.
    EXPECT_EQ(text_of(list_certificates(tokens, paths)),
              "falha: " + std::string(NO_STORE_CERTIFICATE_TEXT));
    fake.behave("slots 1");
    EXPECT_EQ(base64_list(list_certificates(tokens, paths)),
              std::vector<std::string>{base64_of(token_certificate)});

    const auto in_store = certificate("TITULAR", "1");
    add_to_store("1", in_store);
    const std::string store_certificate = base64_of(store_fixtures::der_of(in_store.get()));
    EXPECT_EQ(base64_list(list_certificates(tokens, paths)),
              (std::vector<std::string>{store_certificate, base64_of(token_certificate)}));
    fake.behave("slots 0");
    EXPECT_EQ(base64_list(list_certificates(tokens, paths)),
              std::vector<std::string>{store_certificate});

    // Loaded once; the token read once, without a login, in a session closed again.
    EXPECT_EQ(count_calls(fake, "Initialize"), 1u);
    EXPECT_EQ(fake.calls().find("Login"), std::string::npos);
    EXPECT_EQ(count_calls(fake, "OpenSession"), 1u);
    EXPECT_EQ(count_calls(fake, "CloseSession"), 1u);
}

// A token's certificates are kept while it stays in its slot; another token there, or what was
// kept growing old, makes the next listing read the token again.
TEST_F(CertificateListingTest, TokenKeptWhileInItsSlotReadAgainWhenSwappedOrOld) {
    add_to_store("1", certificate("TITULAR", "1"));
    FakeModule fake(dir / "fake.so", "serial AAA");
    auto token_holds = [&fake](const std::vector<std::uint8_t>& der) {
        write_text(fake.path + ".der", std::string(der.begin(), der.end()));
        return base64_of(der);
    };
    const std::vector<std::string> paths = {fake.path};
    auto token_listed = [&] {
        auto listed = base64_list(list_certificates(tokens, paths));
        return listed.size() == 2 ? listed[1] : "(" + std::to_string(listed.size()) + ")";
    };

    const std::string first = token_holds(self_signed_certificate("PRIMEIRO:12345678901"));
    // A read that fails is not kept: the next listing reads the token again.
    fake.behave("serial AAA\nfail FindObjectsInit 0x30");
    EXPECT_EQ(token_listed(), "(1)");
    fake.behave("serial AAA");
    EXPECT_EQ(token_listed(), first);
    EXPECT_EQ(token_listed(), first);
    EXPECT_EQ(count_calls(fake, "OpenSession"), 2u);

    const std::string second = token_holds(self_signed_certificate("SEGUNDO:12345678901"));
    fake.behave("serial BBB");
    EXPECT_EQ(token_listed(), second);
    EXPECT_EQ(count_calls(fake, "OpenSession"), 3u);

    // Written to the same token: shown once what was kept is MAX_AGE old.
    const std::string third = token_holds(self_signed_certificate("TERCEIRO:12345678901"));
    now += TokenCertificateCache::MAX_AGE - std::chrono::seconds(1);
    EXPECT_EQ(token_listed(), second);
    now += std::chrono::seconds(1);
    EXPECT_EQ(token_listed(), third);
    EXPECT_EQ(count_calls(fake, "OpenSession"), 4u);
}

// A listing may run while a signing run has the token logged in: the module, initialised with
// CKF_OS_LOCKING_OK, serves both threads on one registry, and neither disturbs the other.
TEST_F(CertificateListingTest, ListingBesideSigningRunsOnOneModule) {
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    SoftHsm hsm(dir / "hsm");
    hsm.init_token("Token");
    const auto der = hsm.add_key_and_certificate("Token", "rsa:2048", "01");
    fs::create_directories(dir / "agente-pki");
    write_text(settings::settings_file_path(),
               "pkcs11_module = " + SOFTHSM_MODULE + "\ntoken_pin = " + USER_PIN + "\n");
    ::chmod(settings::settings_file_path().c_str(), 0600);
    testing::reset_token_pin_setting();
    const std::string pdf = agente::testing::pdf::base64(agente::testing::pdf::simple_pdf());
    const std::vector<std::string> paths = {SOFTHSM_MODULE};

    std::vector<std::string> outcomes;
    std::atomic<bool> signing{true};
    std::size_t listings = 0;
    std::size_t listed_right = 0;
    {
        agente::testing::StderrCapture quiet;
        std::thread signer([&] {
            for (int run = 0; run < 3; ++run) {
                auto signed_pdf = sign_pdf_with_token(*registry, serial_of(der), pdf);
                outcomes.push_back(signed_pdf ? "(assinado)" : signed_pdf.error());
            }
            signing = false;
        });
        while (signing || listings < 3) {
            now += TokenCertificateCache::MAX_AGE;  // every listing reads the token
            listed_right += base64_list(list_certificates(tokens, paths)) ==
                            std::vector<std::string>{base64_of(der)};
            ++listings;
        }
        signer.join();
    }
    testing::reset_token_pin_setting();
    EXPECT_EQ(outcomes, std::vector<std::string>(3, "(assinado)"));
    EXPECT_EQ(listed_right, listings);
}

}  // namespace
}  // namespace agente
