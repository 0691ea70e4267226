/*
 * Test helpers fill a private SoftHSM2 store by running softhsm2-util, openssl and pkcs11-tool
 * through the shell, build certificates in process with OpenSSL, and keep a copy of the fake
 * module with ".conf" and ".log" files beside it. SoftHsm's constructor must run before any of its
 * other methods, because it creates the store, writes the config and sets SOFTHSM2_CONF for those
 * commands. A failing command does not throw: run records a GoogleTest failure and returns false,
 * so callers carry on. session_on_first_token joins these helpers to the library under test.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>

#ifdef _WIN32
#include "platform/windows.hpp"
#else
#include <dlfcn.h>
#endif

namespace agente::testing::token {

std::vector<std::uint8_t> read_bytes(const fs::path& file) {
    // The file's characters are copied byte for byte into unsigned bytes.
    auto text = read_text(file);
    return {text.begin(), text.end()};
}

bool run(const std::string& command) {
    // Output is thrown away. Any nonzero status from std::system, including a shell that could not
    // start, counts as failure.
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    EXPECT_EQ(status, 0) << command;
    return status == 0;
}

fs::path utf8_path(const std::string& text) {
    // Building from char8_t makes the path read the bytes as UTF-8 rather than in the locale's
    // narrow encoding.
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const fs::path& path) {
    auto text = path.u8string();
    return {text.begin(), text.end()};
}

fs::path built_module(const char* built) {
#ifdef _WIN32
    std::wstring self(32768, L'\0');
    // The buffer holds 32768 wide characters. It is cut to the length GetModuleFileNameW returns,
    // which gives the test executable's path; the module is looked up in that folder.
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return fs::path(self).parent_path() / built;
#else
    // Elsewhere the path is used exactly as given.
    return built;
#endif
}

std::vector<std::uint8_t> self_signed_certificate(const std::string& common_name) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    // A failed key or certificate allocation yields an empty vector, not an exception.
    if (!key || !certificate) return {};
    // Version value 2 means X.509 v3, since the field counts from zero.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    // The certificate is valid from now for 2 * 24 * 3600 = 172800 seconds, that is, two days.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    // Using the subject as the issuer makes the certificate self-signed.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return {};
    // The first i2d_X509 call with nullptr only measures the encoding. The second call writes into
    // the sized buffer and advances `out`.
    int size = i2d_X509(certificate.get(), nullptr);
    std::vector<std::uint8_t> der(size > 0 ? static_cast<std::size_t>(size) : 0);
    unsigned char* out = der.data();
    i2d_X509(certificate.get(), &out);
    return der;
}

bool is_loaded(const std::string& path) {
#ifdef _WIN32
    // Finds a loaded module without taking a reference to it.
    return GetModuleHandleW(utf8_path(path).wstring().c_str()) != nullptr;
#else
    // RTLD_NOLOAD succeeds only if the library is already loaded and never loads it. It does add a
    // reference, which the dlclose below gives back.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
#endif
}

FakeModule::FakeModule(const fs::path& file, const std::string& behaviour) : path(utf8_text(file)) {
    // Any earlier copy at `file` is overwritten. The behaviour file is then written next to it.
    fs::copy_file(built_module(FAKE_MODULE_PATH), file, fs::copy_options::overwrite_existing);
    behave(behaviour);
}

void FakeModule::behave(const std::string& behaviour) const {
    // The behaviour goes to the module path plus ".conf". calls() reads the path plus ".log".
    write_text(utf8_path(path + ".conf"), behaviour);
}

std::string FakeModule::calls() const {
    return read_text(utf8_path(path + ".log"));
}

SoftHsm::SoftHsm(const fs::path& dir)
    : dir_(dir), conf_("SOFTHSM2_CONF", (dir / "softhsm2.conf").string()) {
    // The token store uses the file backend in dir/"tokens" and logs only errors.
    fs::create_directories(dir / "tokens");
    write_text(dir / "softhsm2.conf", "directories.tokendir = " + (dir / "tokens").string() +
                                          "\nobjectstore.backend = file\nlog.level = ERROR\n");
}

void SoftHsm::init_token(const std::string& label) {
    // --free takes the first free slot, and the SO PIN is fixed. The label is not quoted, so it
    // must be a single shell word.
    run("softhsm2-util --init-token --free --label " + label + " --so-pin 12345678 --pin " +
        USER_PIN);
}

std::vector<std::uint8_t> SoftHsm::add_key_and_certificate(const std::string& label,
                                                           const std::string& key_type,
                                                           const std::string& id) {
    // The counter gives each call its own stem (made0, made1, and so on), so later calls never
    // overwrite earlier files. The first key is always made0.key.
    auto stem = (dir_ / ("made" + std::to_string(made_++))).string();
    // "ec" selects a P-256 key. Any other value goes straight to -newkey, for example "rsa:1024".
    std::string key_option =
        key_type == "ec" ? "-newkey ec -pkeyopt ec_paramgen_curve:P-256" : "-newkey " + key_type;
    // -nodes leaves the PEM key unencrypted for the import. The subject's CN reads "Titular
    // <id>:12345678901".
    run("openssl req -x509 " + key_option + " -nodes -keyout " + stem + ".key -out " + stem +
        ".pem -days 2 -subj '/C=BR/O=Agente Teste/CN=Titular " + id + ":12345678901'");
    // The DER form is what pkcs11-tool writes to the token and what this method returns.
    run("openssl x509 -in " + stem + ".pem -outform DER -out " + stem + ".der");
    import_key(label, stem + ".key", id);
    add_certificate(label, stem + ".der", id);
    return read_bytes(stem + ".der");
}

void SoftHsm::import_key(const std::string& label, const fs::path& key_pem, const std::string& id) {
    run("softhsm2-util --import " + key_pem.string() + " --token " + label + " --label key" + id +
        " --id " + id + " --pin " + USER_PIN);
}

void SoftHsm::add_certificate(const std::string& label, const fs::path& der,
                              const std::string& id) {
    // Writing an object needs the user login. The object is labelled "cert" followed by its id.
    run("pkcs11-tool --module " + SOFTHSM_MODULE + " --token-label " + label + " --login --pin " +
        USER_PIN + " --write-object " + der.string() + " --type cert --id " + id + " --label cert" +
        id);
}

Result<TokenSession> session_on_first_token() {
    auto module = load_token_module(SOFTHSM_MODULE);
    if (!module) return fail(module.error());
    auto slots = list_token_slots(**module);
    if (!slots) return fail(slots.error());
    // Slots whose info cannot be read are skipped. If no slot has an initialised token, the result
    // is "no token".
    for (auto slot : *slots) {
        auto info = read_token_info(**module, slot);
        if (info && (info->flags & CKF_TOKEN_INITIALIZED)) return open_token_session(*module, slot);
    }
    return fail("no token");
}

}  // namespace agente::testing::token
