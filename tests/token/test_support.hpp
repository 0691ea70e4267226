#pragma once

// Fixtures for the token tests: temporary folders, environment overrides, the fake module's
// files, and throwaway SoftHSM2 tokens filled with keys and certificates made by OpenSSL.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assinatura/token/token_operations.hpp"
#include "environment.hpp"
#include "temp_dir.hpp"

namespace agente::testing::token {

namespace fs = std::filesystem;

using agente::testing::TempDir;
using ScopedEnv = agente::testing::ScopedEnvironment;

inline const std::string SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so";
inline const std::string USER_PIN = "1234";
// The variable that places the agent's settings file (agente-pki/agente-pki.conf under it).
#ifdef _WIN32
inline constexpr const char* SETTINGS_HOME = "APPDATA";
#else
inline constexpr const char* SETTINGS_HOME = "XDG_CONFIG_HOME";
#endif

// A path from UTF-8 text and back, whatever the system's narrow encoding.
fs::path utf8_path(const std::string& text);
std::string utf8_text(const fs::path& path);
// A module built with the tests: the path CMake gave, or on Windows its name beside the tests.
fs::path built_module(const char* built);
// The DER of a fresh self-signed certificate with a 1024-bit RSA key, made in process.
std::vector<std::uint8_t> self_signed_certificate(const std::string& common_name);

// The test support's file helpers under the names these suites use.
inline std::string read_text(const fs::path& file) {
    return agente::testing::read_file(file);
}
inline void write_text(const fs::path& file, const std::string& text) {
    agente::testing::write_file(file, text);
}
std::vector<std::uint8_t> read_bytes(const fs::path& file);
// Runs a shell command; fails the test (and returns false) when it does not exit with 0.
bool run(const std::string& command);
// Whether the library at `path` is still mapped into the process.
bool is_loaded(const std::string& path);

// A session, not logged in, on the first slot of SoftHSM2 whose token is initialised.
Result<TokenSession> session_on_first_token();

// A copy of the fake module at `path` with the given behaviour (see fake_module.cpp).
struct FakeModule {
    std::string path;
    FakeModule(const fs::path& file, const std::string& behaviour);
    void behave(const std::string& behaviour) const;
    std::string calls() const;  // the calls it received, one per line
};

// A SoftHSM2 token store of its own (SOFTHSM2_CONF points at it while this lives).
class SoftHsm {
  public:
    explicit SoftHsm(const fs::path& dir);
    void init_token(const std::string& label);
    // Makes a key pair and a self-signed certificate with OpenSSL ("rsa:2048", "rsa:1024",
    // "ec") and puts the private key and the certificate on the token under `id` (hex).
    // Returns the certificate's DER bytes.
    std::vector<std::uint8_t> add_key_and_certificate(const std::string& label,
                                                      const std::string& key_type,
                                                      const std::string& id);
    void add_certificate(const std::string& label, const fs::path& der, const std::string& id);
    // Puts the private key of a PKCS#8 PEM file on the token under `id` (hex).
    void import_key(const std::string& label, const fs::path& key_pem, const std::string& id);
    const fs::path& dir() const { return dir_; }

  private:
    fs::path dir_;
    ScopedEnv conf_;
    int made_ = 0;
};

}  // namespace agente::testing::token
