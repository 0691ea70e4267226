#include "test_support.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace token_test {

std::vector<std::uint8_t> read_bytes(const fs::path& file) {
    auto text = read_text(file);
    return {text.begin(), text.end()};
}

bool run(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    EXPECT_EQ(status, 0) << command;
    return status == 0;
}

bool is_loaded(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

FakeModule::FakeModule(const fs::path& file, const std::string& behaviour) : path(file.string()) {
    fs::copy_file(FAKE_MODULE_PATH, file, fs::copy_options::overwrite_existing);
    behave(behaviour);
}

void FakeModule::behave(const std::string& behaviour) const {
    write_text(path + ".conf", behaviour);
}

std::string FakeModule::calls() const {
    return read_text(path + ".log");
}

SoftHsm::SoftHsm(const fs::path& dir)
    : dir_(dir), conf_("SOFTHSM2_CONF", (dir / "softhsm2.conf").string()) {
    fs::create_directories(dir / "tokens");
    write_text(dir / "softhsm2.conf", "directories.tokendir = " + (dir / "tokens").string() +
                                          "\nobjectstore.backend = file\nlog.level = ERROR\n");
}

void SoftHsm::init_token(const std::string& label) {
    run("softhsm2-util --init-token --free --label " + label + " --so-pin 12345678 --pin " +
        USER_PIN);
}

std::vector<std::uint8_t> SoftHsm::add_key_and_certificate(const std::string& label,
                                                           const std::string& key_type,
                                                           const std::string& id) {
    auto stem = (dir_ / ("made" + std::to_string(made_++))).string();
    std::string key_option =
        key_type == "ec" ? "-newkey ec -pkeyopt ec_paramgen_curve:P-256" : "-newkey " + key_type;
    run("openssl req -x509 " + key_option + " -nodes -keyout " + stem + ".key -out " + stem +
        ".pem -days 2 -subj '/C=BR/O=Agente Teste/CN=Titular " + id + ":12345678901'");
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
    run("pkcs11-tool --module " + SOFTHSM_MODULE + " --token-label " + label + " --login --pin " +
        USER_PIN + " --write-object " + der.string() + " --type cert --id " + id + " --label cert" +
        id);
}

}  // namespace token_test
