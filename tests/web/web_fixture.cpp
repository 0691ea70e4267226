// Lays out what the web tests run the agent against, in the folder given as the one argument:
//   data/agente-pki/store/MY   a store with two certificates and their keys; "titular" is also
//                              on the token, so one certificate serves every route
//   hsm/softhsm2.conf          a SoftHSM2 token holding the titular's key and certificate
//   config/agente-pki/agente-pki.conf   the token's module and PIN
//   documento.pdf              an unsigned PDF large enough to be sent compressed
// and prints, as JSON, the folders and the serials the tests expect.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "classic_pdf.hpp"
#include "fixtures.hpp"
#include "temp_dir.hpp"
#include "test_support.hpp"
#include "utils/serial.hpp"

namespace {

namespace fs = std::filesystem;
using agente::testing::write_file;

std::string serial_of(const std::vector<std::uint8_t>& der) {
    return agente::serial_text(agente::testing::store::parse_der(der).get());
}

void write_private(const fs::path& file, const std::string& text) {
    write_file(file, text);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// A page with a blue square, padded with comment lines to about 100 KiB.
std::string padded_pdf() {
    std::string content = "0 0 1 rg 20 20 160 160 re f\n";
    while (content.size() < 100 * 1024)
        content += "% linha de preenchimento do documento de teste\n";
    return agente::testing::pdf::classic_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "uso: " << argv[0] << " PASTA\n";
        return 2;
    }
    const fs::path root = fs::absolute(argv[1]);
    const fs::path store = root / "data/agente-pki/store/MY";
    const fs::path config = root / "config/agente-pki";
    fs::create_directories(store);
    fs::create_directories(config);

    agente::testing::token::SoftHsm hsm{root / "hsm"};
    hsm.init_token("Demo");
    const auto titular = hsm.add_key_and_certificate("Demo", "rsa:2048", "01");
    fs::copy_file(root / "hsm/made0.key", store / "titular.key");
    fs::permissions(store / "titular.key", fs::perms::owner_read | fs::perms::owner_write);
    write_file(store / "titular.cer", std::string(titular.begin(), titular.end()));

    const auto other = agente::testing::store::make_certificate(
        {.common_name = "BELTRANA DA SILVA:98765432100", .serial_hex = "2A"});
    const auto other_der = agente::testing::store::der_of(other.get());
    write_file(store / "beltrana.cer", std::string(other_der.begin(), other_der.end()));
    write_private(store / "beltrana.key",
                  agente::testing::store::key_pem(agente::testing::store::rsa2048().get()));

    write_private(config / "agente-pki.conf",
                  "pkcs11_module = " + agente::testing::token::SOFTHSM_MODULE +
                      "\ntoken_pin = " + agente::testing::token::USER_PIN + "\n");
    write_file(root / "documento.pdf", padded_pdf());

    // The token fixtures report a failed command as a GoogleTest failure.
    if (testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) return 1;
    std::cout << "{\"data\":\"" << (root / "data").string() << "\",\"config\":\""
              << (root / "config").string() << "\",\"softhsm_conf\":\""
              << (root / "hsm/softhsm2.conf").string() << "\",\"pdf\":\""
              << (root / "documento.pdf").string() << "\",\"titular\":\"" << serial_of(titular)
              << "\",\"outro\":\"" << serial_of(other_der) << "\"}\n";
    return 0;
}
