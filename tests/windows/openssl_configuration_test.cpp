// A configuration file OpenSSL would read on Windows: one that activates only the null provider,
// so that no digest can be fetched once it is read. The agent's start must leave it unread.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "main/openssl_configuration.hpp"

namespace {

// Each test runs in a process of its own (ctest runs them one by one), so each sees OpenSSL's
// first initialisation.
void write_null_provider_configuration() {
    const auto path = std::filesystem::temp_directory_path() / "agente-openssl-null-provider.cnf";
    std::ofstream(path) << "openssl_conf = openssl_init\n"
                           "[openssl_init]\nproviders = provider_section\n"
                           "[provider_section]\nnull = null_section\n"
                           "[null_section]\nactivate = 1\n";
    ASSERT_EQ(_putenv_s("OPENSSL_CONF", path.string().c_str()), 0);
}

bool sha256_available() {
    EVP_MD* digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_free(digest);
    return digest != nullptr;
}

TEST(OpenSslConfiguration, WouldBeReadWithoutTheAgentsChoice) {
    write_null_provider_configuration();
    EXPECT_FALSE(sha256_available());
}

TEST(OpenSslConfiguration, IsNotReadByTheAgent) {
    write_null_provider_configuration();
    agente::ignore_openssl_configuration();
    EXPECT_TRUE(sha256_available());
}

}  // namespace
