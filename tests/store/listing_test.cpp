/*
 * Tests listing of the temporary MY store through list_store_certificates and then
 * listable_certificates over that listing. Each entry carries the common name, the serial text,
 * the validity date and the Base64 DER. Entries come in file-name order, and duplicates are kept.
 * An empty store, a missing one or one that cannot be opened is an error. A failed enumeration
 * step just ends the walk. The StoreTest fixture gives each test a fresh store_ folder.
 */
#include "store_test.hpp"
#include "utils/base64.hpp"
#include "utils/certificate_description.hpp"

namespace {

using namespace agente::testing::store;
using agente::testing::store::StoreTest;

class Listing : public StoreTest {};

// The names sort byte-wise, with upper case before lower case: "A" (anonymous), "B" (empresa), "a"
// (fraction), "b" (fulano). The expected indexes 0 to 3 follow that order, not the order of the
// add calls.
TEST_F(Listing, ReadsEveryCertificateInFileNameOrder) {
    const Cert fulano = make_certificate({.common_name = "FULANO DE TAL:12345678901"});
    const Cert empresa = make_certificate({.common_name = "EMPRESA EXEMPLO LTDA:12345678000199",
                                           .serial_hex = "C35A",
                                           .not_after = "20300102030405Z"});
    const Cert fraction = make_certificate(
        {.common_name = "FRAÇÃO:1", .serial_hex = "0A1B", .not_after = "20491231235959.5Z"});
    const Cert anonymous = make_certificate({.with_common_name = false, .serial_hex = "0"});
    store_.add("b", fulano.get(), rsa2048().get());
    store_.add("B", empresa.get(), nullptr, /*pem=*/true);  // PEM reads as its DER
    store_.add("a", fraction.get());
    store_.add("A", anonymous.get());
    // Neither this file nor b.key.bak below is listed, so the size stays at 4.
    store_.write("notes.txt", std::string("not a certificate"));
    store_.write("b.key.bak", key_pem(rsa2048().get()));

    const auto listed = agente::list_store_certificates();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 4u);
    const auto& l = *listed;
    EXPECT_EQ(l[0].common_name, "");
    // Serial "0" is listed as "0", while serial "1" becomes "01" and "0A1B" keeps its leading
    // zero.
    EXPECT_EQ(l[0].serial, "0");
    EXPECT_EQ(l[1].common_name, "EMPRESA EXEMPLO LTDA:12345678000199");
    EXPECT_EQ(l[1].serial, "C35A");
    EXPECT_EQ(l[1].validade, "02/01/2030");
    EXPECT_EQ(l[1].base64, agente::base64_encode(der_of(empresa.get())));
    EXPECT_EQ(l[2].common_name, "FRAÇÃO:1");
    EXPECT_EQ(l[2].serial, "0A1B");
    // A not_after with a fractional second, 20491231235959.5Z, is listed as "Data inválida" and
    // not as a date.
    EXPECT_EQ(l[2].validade, "Data inválida");
    EXPECT_EQ(l[3].common_name, "FULANO DE TAL:12345678901");
    EXPECT_EQ(l[3].serial, "01");
    EXPECT_EQ(l[3].validade, "31/12/2049");
    EXPECT_EQ(l[3].base64, agente::base64_encode(der_of(fulano.get())));

    // The route's chain: describe all, keep the listable ones, in order.
    const std::vector<agente::CertificateInfo> shown = agente::listable_certificates(l);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].documento, "12.345.678/0001-99");
    EXPECT_EQ(shown[1].nome, "FRAÇÃO");
    EXPECT_EQ(shown[1].validade, "Data inválida");
    EXPECT_EQ(shown[2].nome, "FULANO DE TAL");
    EXPECT_EQ(shown[2].documento, "123.456.789-01");
}

TEST_F(Listing, DuplicatesAppearAsOftenAsStored) {
    const Cert c = make_certificate({});
    // The same certificate is stored under two names, and both copies are listed with identical
    // Base64.
    store_.add("1", c.get());
    store_.add("2", c.get());
    const auto listed = agente::list_store_certificates();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].base64, (*listed)[1].base64);
}

TEST_F(Listing, StoreWithoutListableCertificatesIsNotAnError) {
    // A common name with no colon is listed but not listable, and an empty result from the second
    // step is still a success.
    store_.add("x", make_certificate({.common_name = "SEM DOIS PONTOS"}).get());
    const auto listed = agente::list_store_certificates();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(agente::listable_certificates(*listed).empty());
}

TEST_F(Listing, EmptyOrMissingStoreIsAnError) {
    // The first pass runs with no MY folder at all and the second with an empty one; both give the
    // same error text.
    for (bool create : {false, true}) {
        if (create) store_.create_directory();
        const auto listed = agente::list_store_certificates();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), "Nenhum certificado encontrado no Windows Certificate Store");
    }
}

TEST_F(Listing, StoreThatCannotBeOpenedGivesTheWindowsText) {
    store_.add("x", make_certificate({}).get());
    // The listing opens the store through the A form of the call, and the access-denied text and
    // code are passed through with the listing's prefix.
    agente::platform::testing::fail_call("CertOpenSystemStoreA", ERROR_ACCESS_DENIED);
    auto listed = agente::list_store_certificates();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "Erro ao abrir certificate store: Access is denied. (0x80070005)");

    // The same through the file system: the store folder is a file.
    agente::platform::testing::clear_failures();
    // Putting a plain file where the MY folder should be makes a real opening fail with the
    // path-not-found text, without any injected failure.
    std::filesystem::remove_all(store_.directory());
    std::filesystem::create_directories(store_.directory().parent_path());
    std::ofstream(store_.directory()) << "x";
    listed = agente::list_store_certificates();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(),
              "Erro ao abrir certificate store: The system cannot find the path specified. "
              "(0x80070003)");
}

TEST_F(Listing, EnumerationFailureEndsTheWalkQuietly) {
    store_.add("1", make_certificate({}).get());
    store_.add("2", make_certificate({}).get());
    // The enumeration succeeds once and then fails. Only the first certificate is listed, and the
    // result is still a success.
    agente::platform::testing::fail_call("CertEnumCertificatesInStore", CRYPT_E_NOT_FOUND, 1);
    const auto listed = agente::list_store_certificates();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
