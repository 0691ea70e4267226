// The key layer alone: which certificates may sign a document, the chain a key carries, and the
// store's keys behind the one interface (signatures checked by OpenSSL).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "assinatura/keys/certificate_chain.hpp"
#include "assinatura/keys/document_fitness.hpp"
#include "assinatura/keys/store_key.hpp"
#include "fixtures.hpp"
#include "platform/testing.hpp"
#include "store_test.hpp"

namespace agente {
namespace {

using namespace agente::testing::store;

// 5 March 2025, 14:07:09 UTC.
const auto NOW = std::chrono::system_clock::from_time_t(1741183629);

// Each case builds one certificate from its spec and checks it against NOW, which is 14:07:09 UTC.
// A not_after of 14:07:08 has already passed and is refused, while a not_after of 14:07:09 is
// still fit, so the last second of validity counts. The expected text is compared whole, so the
// wording and the DD/MM/YYYY date are part of what is tested.
TEST(DocumentFitness, RefusesWhatEveryValidatorWouldAndNothingElse) {
    struct Case {
        const char* label;
        CertSpec spec;
        std::string error;  // empty: fit
    };
    const std::vector<Case> cases = {
        {"valid, no key usage", {}, ""},
        {"digitalSignature alone", {.key_usage = "digitalSignature"}, ""},
        {"nonRepudiation alone", {.key_usage = "nonRepudiation"}, ""},
        {"both, with others", {.key_usage = "digitalSignature,nonRepudiation,keyEncipherment"}, ""},
        {"encipherment only",
         {.key_usage = "keyEncipherment,dataEncipherment"},
         "Certificado não permite assinatura digital"},
        {"expired the second before",
         {.not_after = "20250305140708Z"},
         "Certificado expirado em 05/03/2025"},
        {"last second", {.not_after = "20250305140709Z"}, ""},
        // Certificate times are UTC: 23:30 UTC on 4 March is the day written.
        {"expired late in the day",
         {.not_after = "20250304233000Z"},
         "Certificado expirado em 04/03/2025"},
        {"not yet valid",
         {.not_before = "20250306000000Z"},
         "Certificado válido somente a partir de 06/03/2025"},
        // Expiry is named first: neither date is a reason to look further.
        {"expired and wrong usage",
         {.not_after = "20240101000000Z", .key_usage = "keyCertSign"},
         "Certificado expirado em 01/01/2024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CertSpec spec = c.spec;
        // A spec with no not_before gets 1 January 2024, so every case is already valid at NOW
        // unless it sets its own start date. Only the "not yet valid" case does that.
        if (spec.not_before.empty()) spec.not_before = "20240101000000Z";
        const auto der = der_of(make_certificate(spec).get());
        const auto fit = keys::check_fit_for_documents(der, NOW);
        // A fit result is turned into an empty string, so a single comparison covers both the fit
        // and the refused cases.
        EXPECT_EQ(fit ? std::string() : fit.error(), c.error);
    }
}

// The candidates mix an unrelated certificate, a two-byte entry that is no certificate, the root
// and the intermediate, with the intermediate last. The chain must hold only the intermediate: it
// is found by the leaf's issuer name, not by its position, and the root it leads to is left out.
TEST(IssuerChain, FollowsIssuerNamesUpToTheRootWhichItLeavesOut) {
    const Cert intermediate = make_certificate({.common_name = "AC INTERMEDIARIA",
                                                .serial_hex = "77",
                                                .key = rsa2048_other(),
                                                .ca = true});
    // The leaf names the intermediate as issuer and is signed with the intermediate's own key,
    // rsa2048_other.
    const Cert leaf = make_certificate(
        {.serial_hex = "1234", .issuer = intermediate, .issuer_key = rsa2048_other()});
    const Cert unrelated = make_certificate({.common_name = "OUTRO:1", .serial_hex = "99"});
    // Only the leaf's real issuer may end up in the chain; the other entries must be passed over
    // without failing the walk.
    const std::vector<keys::Der> candidates = {der_of(unrelated.get()),
                                               {0x30, 0x00},
                                               der_of(test_ca_certificate().get()),
                                               der_of(intermediate.get())};

    EXPECT_EQ(keys::issuer_chain(der_of(leaf.get()), candidates),
              std::vector<keys::Der>{der_of(intermediate.get())});
    // Issued by the root directly: nothing to add.
    EXPECT_TRUE(keys::issuer_chain(der_of(unrelated.get()), candidates).empty());
}

class StoreKeyTest : public StoreTest {};

// Two store entries with private keys are looked up by serial. One is issued through the
// intermediate, the other directly by the root. Each must hand back its own certificate and chain,
// stay closed until it signs, and give a signature that OpenSSL verifies with the certificate's
// public key.
TEST_F(StoreKeyTest, SignsBigEndianWithLegacyAndCngKeysAndCarriesTheStoreChain) {
    const Cert intermediate = make_certificate({.common_name = "AC INTERMEDIARIA",
                                                .serial_hex = "77",
                                                .key = rsa2048_other(),
                                                .ca = true});
    const Cert legacy = make_certificate(
        {.serial_hex = "C35A", .issuer = intermediate, .issuer_key = rsa2048_other()});
    const Cert cng = make_certificate({.serial_hex = "0A1B"});
    // Only the third and fourth entries are given a private key; the intermediate and the root are
    // there only to build chains from.
    store_.add("1-ac", intermediate.get());
    store_.add("2-ac-raiz", test_ca_certificate().get());
    store_.add("3-legacy", legacy.get(), rsa2048().get());
    store_.add("4-cng", cng.get(), rsa2048().get());
    // The empty 4-cng.ksp file beside the fourth entry is the only difference between how the two
    // signing entries are set up.
    store_.write("4-cng.ksp", std::string());
    const auto digest = sha256("documento");
    agente::platform::testing::set_foreground_window(reinterpret_cast<HWND>(0x1234));

    struct Case {
        std::string serial;
        const Cert& cert;
        std::vector<keys::Der> chain;
    };
    // "c35a" is written in lower case while the certificate's serial is C35A, so the lookup must
    // not depend on letter case.
    for (const Case& c :
         {Case{"c35a", legacy, {der_of(intermediate.get())}}, Case{"0A1B", cng, {}}}) {
        SCOPED_TRACE(c.serial);
        auto key = keys::find_store_key(c.serial);
        ASSERT_TRUE(key);
        EXPECT_EQ(std::vector<std::uint8_t>(key->certificate().begin(), key->certificate().end()),
                  der_of(c.cert.get()));
        EXPECT_EQ(std::vector<keys::Der>(key->chain().begin(), key->chain().end()), c.chain);
        // Nothing is asked of the key's provider until it signs.
        EXPECT_EQ(agente::platform::testing::open_handles().providers +
                      agente::platform::testing::open_handles().ncrypt_keys,
                  0u);
        // Window calls are cleared here so that only those made by this key's acquisition and
        // signing are compared below.
        agente::platform::testing::clear_window_calls();
        auto signature = key->sign_digest(std::span<const std::uint8_t, 32>(digest.data(), 32));
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_TRUE(verify_digest(c.cert.get(), digest, *signature));
        // The user's window is kept in front before the key is acquired and before it signs,
        // where a provider may show its dialog.
        std::vector<std::string> calls;
        for (const auto& call : agente::platform::testing::window_calls())
            calls.push_back(call.name);
        EXPECT_EQ(calls, (std::vector<std::string>{"GetForegroundWindow", "SetForegroundWindow",
                                                   "SetWindowPos", "SetWindowPos",
                                                   "SetForegroundWindow", "BringWindowToTop",
                                                   "SetForegroundWindow", "BringWindowToTop"}));
    }
}

// Serial 01 exists but has no private key, 03 is not in the store at all, and 0002 differs from 02
// only by leading zeros. None of these may give a key.
TEST_F(StoreKeyTest, NoKeyForACertificateWithoutOneOrAnUnknownSerial) {
    store_.add("1", make_certificate({.serial_hex = "01"}).get());
    store_.add("2", make_certificate({.serial_hex = "02"}).get(), rsa2048().get());
    EXPECT_FALSE(keys::find_store_key("01"));
    EXPECT_FALSE(keys::find_store_key("03"));
    EXPECT_FALSE(keys::find_store_key("0002"));  // the listing's text, nothing looser
    EXPECT_TRUE(keys::find_store_key("02"));
}

// Each case makes one platform call fail with NTE_BAD_KEYSET. The error must begin with the text
// of the stage that failed: acquiring the key, or asking for the signature's size.
TEST_F(StoreKeyTest, AFailingProviderIsTheSignaturesText) {
    store_.add("1", make_certificate({.serial_hex = "01"}).get(), rsa2048().get());
    const auto digest = sha256("documento");
    const std::span<const std::uint8_t, 32> view(digest.data(), 32);
    struct Case {
        const char* call;
        std::string error;
    };
    for (const Case& c :
         {Case{"CryptAcquireCertificatePrivateKey", "Erro ao obter chave privada: "},
          Case{"CryptSignHashW", "Erro ao assinar: Falha ao obter tamanho da assinatura"}}) {
        SCOPED_TRACE(c.call);
        // The failure is set before the lookup, and the lookup still succeeds, because the
        // provider is only reached when the key signs.
        agente::platform::testing::fail_call(c.call, static_cast<DWORD>(NTE_BAD_KEYSET));
        auto key = keys::find_store_key("01");
        ASSERT_TRUE(key);
        auto signature = key->sign_digest(view);
        ASSERT_FALSE(signature);
        EXPECT_TRUE(signature.error().starts_with(c.error)) << signature.error();
        // Clearing the failure here makes the next case fail only at its own call.
        agente::platform::testing::clear_failures();
    }
}

}  // namespace
}  // namespace agente
