#include <sys/stat.h>

#include <map>

#include "store_test.hpp"

namespace {

using namespace agente::testing::store;
using agente::testing::store::StoreTest;

class BadInput : public StoreTest {
  protected:
    // Every file of the store folder with its mode, size and contents.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(store_.directory())) {
            struct stat info {};
            ::lstat(entry.path().c_str(), &info);
            std::string contents;
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path(), std::ios::binary);
                contents.assign(std::istreambuf_iterator<char>(in), {});
            }
            files[entry.path().filename()] =
                std::to_string(info.st_mode) + ":" + std::to_string(info.st_mtime) + ":" + contents;
        }
        return files;
    }
};

TEST_F(BadInput, DamagedFilesGiveClearAnswersAndTheStoreIsLeftAsItWas) {
    const Cert good = make_certificate({.serial_hex = "99"});
    auto der = der_of(good.get());
    store_.add("0-good", good.get(), rsa2048().get());
    store_.write("1-truncated.cer", std::vector<std::uint8_t>(der.begin(), der.begin() + 100));
    store_.write("1-truncated.key", key_pem(rsa2048().get()));
    store_.write("2-empty.cer", std::string());
    store_.write("3-garbage.cer", std::string(5000, '\x30'));
    store_.write("4-badpem.cer",
                 "-----BEGIN CERTIFICATE-----\nMII*notbase64*\n-----END CERTIFICATE-----\n");
    std::filesystem::create_directory(store_.directory() / "5-folder.cer");
    ::mkfifo((store_.directory() / "6-fifo.cer").c_str(), 0600);
    // A key that is not PEM, one that is encrypted, and one of another certificate.
    const Cert a = make_certificate({.serial_hex = "A1"});
    store_.add("7-a", a.get());
    store_.write("7-a.key", std::string("-----BEGIN PRIVATE KEY-----\n@@@\n"));
    const Cert b = make_certificate({.serial_hex = "B1"});
    store_.add("8-b", b.get());
    store_.write("8-b.key",
                 "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED "
                 "PRIVATE KEY-----\n");
    const Cert c = make_certificate({.serial_hex = "C1"});
    store_.add("9-c", c.get(), rsa1024().get());
    const auto before = snapshot();

    std::vector<std::string> lines = traced([&] {
        const auto listed = agente::list_store_certificates();
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 8u);  // the folder and the fifo are not certificates
        for (std::size_t i : {1, 2, 3, 4}) {
            EXPECT_EQ((*listed)[i].common_name, "") << i;
            EXPECT_EQ((*listed)[i].serial, "") << i;
            EXPECT_EQ((*listed)[i].validade, "") << i;
        }
        EXPECT_EQ((*listed)[0].serial, "99");
    });
    const std::string dir = store_.directory().string();
    EXPECT_NE(std::ranges::find(lines, "Certificado ignorado: não foi possível ler " + dir +
                                           "/5-folder.cer (Is a directory)"),
              lines.end());

    for (const std::string serial : {"A1", "B1", "C1", "", "99"}) {
        lines = traced([&] {
            auto signed_challenge = agente::sign_challenge_with_store("00" + serial, "x");
            auto signed_bytes = agente::sign_bytes_with_store(serial, std::string(43, 'A') + "=");
            EXPECT_EQ(signed_challenge.has_value(), serial == "99") << serial;
            EXPECT_EQ(signed_bytes.has_value(), serial == "99") << serial;
        });
    }
    lines = traced([&] { agente::sign_challenge_with_store("00c1", "x"); });
    EXPECT_NE(std::ranges::find(lines, "Chave privada ignorada: " + dir +
                                           "/9-c.key não corresponde ao certificado 9-c.cer"),
              lines.end());
    EXPECT_EQ(snapshot(), before);
}

TEST_F(BadInput, AThousandCertificates) {
    store_.create_directory();
    const Cert cert = make_certificate({.common_name = "MUITOS:12345678901"});
    const auto der = der_of(cert.get());
    for (int i = 0; i < 1000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%04d.cer", i);
        store_.write(name, der, 0644);
    }
    store_.add("9999", make_certificate({.serial_hex = "ABCDEF"}).get(), rsa2048().get());
    const auto listed = agente::list_store_certificates();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1001u);
    agente::Result<agente::StoreSignature> result;
    const auto lines = traced([&] { result = agente::sign_challenge_with_store("00abcdef", "x"); });
    EXPECT_TRUE(result);
    EXPECT_EQ(lines.size(), 1001u + 6u);
    traced([&] { result = agente::sign_bytes_with_store("ABCDEF", std::string(43, 'A') + "="); });
    EXPECT_TRUE(result);
}

TEST_F(BadInput, UnreadableStoreFolder) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
    store_.add("a", make_certificate({}).get());
    std::filesystem::permissions(store_.directory(), std::filesystem::perms::none);
    const auto listed = agente::list_store_certificates();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "Erro ao abrir certificate store: Access is denied. (0x80070005)");
}

}  // namespace
