// The whole PDF signing run on real SoftHSM2 tokens, each test with a token store and a settings
// file of its own.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "assinatura/sign_pdf/sign_pdf_with_token.hpp"
#include "assinatura/sign_pdf/testing.hpp"
#include "assinatura/sign_pdf/token_pin.hpp"
#include "assinatura/stamp/stamp_font.hpp"
#include "assinatura/token/token_operations.hpp"
#include "settings/settings.hpp"
#include "support.hpp"
#include "test_support.hpp"
#include "utils/serial.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;

const std::string NO_CERTIFICATE = "Certificado com esse serial não encontrado.";
const std::string NO_KEY = "Chave privada correspondente não encontrada.";
const std::string FIRST_TRACES =
    "Detectando biblioteca PKCS#11...\n"
    "Biblioteca encontrada: " +
    SOFTHSM_MODULE +
    "\n"
    "Inicializando PKCS#11...\n";

std::string serial_of(const std::vector<std::uint8_t>& der) {
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    std::string text = serial_text(certificate);
    X509_free(certificate);
    return text;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string error_of(const Result<std::string>& result) {
    return result ? "(assinado)" : result.error();
}

struct Outcome {
    Result<std::string> result;
    std::string trace;
};

class SignPdfRunTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};  // an empty store: tokens alone
    SoftHsm hsm{dir / "hsm"};
    const std::string pdf = agente::testing::pdf::simple_pdf();

    void SetUp() override {
        testing::reset_token_pin_setting();
        write_settings("pkcs11_module = " + SOFTHSM_MODULE + "\ntoken_pin = " + USER_PIN + "\n");
    }
    void TearDown() override { testing::reset_token_pin_setting(); }

    void write_settings(const std::string& text, mode_t mode = 0600) {
        fs::create_directories(dir / "agente-pki");
        write_text(settings::settings_file_path(), text);
        ::chmod(settings::settings_file_path().c_str(), mode);
    }

    Outcome sign(const std::string& serial, const std::string& frase) {
        agente::testing::pdf::StderrCapture capture;
        auto result = sign_pdf_with_token(serial, frase);
        return {std::move(result), capture.text()};
    }
    Outcome sign(const std::string& serial) {
        return sign(serial, agente::testing::pdf::base64(pdf));
    }

    // The labels of the initialised tokens, in the module's slot order.
    std::vector<std::string> token_order() {
        std::vector<std::string> labels;
        auto module = load_token_module(SOFTHSM_MODULE);
        EXPECT_TRUE(module);
        if (!module) return labels;
        for (auto slot : list_token_slots(**module).value_or(std::vector<CK_SLOT_ID>{})) {
            auto info = read_token_info(**module, slot);
            if (!info || !(info->flags & CKF_TOKEN_INITIALIZED)) continue;
            std::string label(reinterpret_cast<const char*>(info->label), sizeof info->label);
            labels.push_back(label.substr(0, label.find_last_not_of(' ') + 1));
        }
        return labels;
    }
};

TEST_F(SignPdfRunTest, SignsWithTheMatchingKeyAndTracesEveryStep) {
    hsm.init_token("Token");
    hsm.add_key_and_certificate("Token", "rsa:1024", "0A");  // another certificate first
    auto der = hsm.add_key_and_certificate("Token", "rsa:2048", "01");

    CK_SLOT_ID slot = 0;
    {
        auto module = load_token_module(SOFTHSM_MODULE);
        ASSERT_TRUE(module);
        slot = list_token_slots(**module)->front();
    }
    auto [result, trace] = sign(serial_of(der));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(trace, FIRST_TRACES + "PDF válido detectado (" + std::to_string(pdf.size()) +
                         " bytes)\n"
                         "Buscando slots com token...\n"
                         "Abrindo sessão no slot Slot { slot_id: " +
                         std::to_string(slot) +
                         " }\n"
                         "Fazendo login no token...\n"
                         "Buscando certificados no token...\n"
                         "Serial corresponde ao solicitado! Procurando chave privada...\n"
                         "Chave privada encontrada, assinando PDF...\n"
                         "PDF assinado com sucesso!\n");
    const std::string signed_pdf = agente::testing::pdf::unbase64(*result);
    agente::testing::pdf::expect_valid_signed_pdf(signed_pdf, "softhsm");
    // The certificate in the container is the one requested, as read from the token.
    EXPECT_NE(signed_pdf.find([&] {
        std::string hex;
        char two[3];
        for (auto byte : der) std::snprintf(two, sizeof two, "%02x", byte), hex += two;
        return hex;
    }()),
              std::string::npos);
    // Everything was released: the module is finalised and unloaded.
    EXPECT_FALSE(is_loaded(SOFTHSM_MODULE));
}

TEST_F(SignPdfRunTest, SerialMatchesInAnyCaseButNotWithExtraLeadingZeros) {
    hsm.init_token("Token");
    const std::string serial = serial_of(hsm.add_key_and_certificate("Token", "rsa:2048", "01"));
    std::string lower = serial, mixed = serial;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = char(std::tolower(mixed[i]));

    struct Case {
        std::string serial;
        bool matches;
    };
    for (const Case& c : {Case{serial, true}, Case{lower, true}, Case{mixed, true},
                          Case{"00" + serial, false}, Case{"0" + serial, false}}) {
        SCOPED_TRACE(c.serial);
        auto [result, trace] = sign(c.serial);
        if (c.matches) {
            ASSERT_TRUE(result) << result.error();
            agente::testing::pdf::expect_valid_signed_pdf(agente::testing::pdf::unbase64(*result),
                                                          c.serial);
        } else {
            EXPECT_EQ(error_of(result), NO_CERTIFICATE);
        }
    }
}

// Failures found before any token is looked at: the trace stops where the run stopped.
TEST_F(SignPdfRunTest, FailsEarlyWithTheTextOfTheStepThatFailed) {
    hsm.init_token("Token");
    const std::string serial = serial_of(hsm.add_key_and_certificate("Token", "rsa:2048", "01"));
    const std::string module_lines = FIRST_TRACES.substr(0, FIRST_TRACES.rfind("Inicializando"));

    struct Case {
        std::string name;
        std::string settings;
        mode_t mode;
        std::string frase;
        std::string error;
        std::string trace;
    };
    const std::string good = "pkcs11_module = " + SOFTHSM_MODULE + "\ntoken_pin = 1234\n";
    const std::vector<Case> cases = {
        {"no module", "pkcs11_module = " + (dir / "nada.so").string() + "\n", 0600, "não é Base64",
         "Nenhuma biblioteca PKCS#11 válida encontrada.", "Detectando biblioteca PKCS#11...\n"},
        // The answer names the file without its path; the trace gives the path.
        {"settings readable by the group", good, 0640, agente::testing::pdf::base64(pdf),
         "O arquivo de configuração do agente pode ser lido por outros usuários; o token_pin "
         "dele não será usado. Restrinja o acesso a ele com: chmod 600",
         module_lines + "Arquivo de configuração do agente: " + settings::settings_file_path() +
             "\n"},
        {"not Base64", good, 0600, "JVBERi0x*", "Erro ao decodificar PDF Base64: ", FIRST_TRACES},
        {"not a PDF", good, 0600, agente::testing::pdf::base64("<html></html>"),
         "Os dados decodificados não parecem ser um PDF válido.", FIRST_TRACES},
        {"damaged PDF", good, 0600, agente::testing::pdf::base64("%PDF-1.7\ngarbage"),
         "Erro ao carregar PDF: ", FIRST_TRACES + "PDF válido detectado (16 bytes)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::reset_token_pin_setting();
        write_settings(c.settings, c.mode);
        auto [result, trace] = sign(serial, c.frase);
        ASSERT_FALSE(result);
        // Texts that carry a decoder's or qpdf's description are compared by their fixed start.
        if (c.error.ends_with(": "))
            EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        else
            EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(trace, c.trace);
        EXPECT_FALSE(is_loaded(SOFTHSM_MODULE));
    }
}

// A stamp is drawn from the token's certificate (its holder and masked CPF); one that cannot be
// placed or read is refused once the document is read, before any slot is opened.
TEST_F(SignPdfRunTest, StampShowsTheTokenHolderAndIsRefusedBeforeTheToken) {
    if (!stamp_font_available()) GTEST_SKIP() << "no stamp font in this build";
    hsm.init_token("Token");
    const std::string serial = serial_of(hsm.add_key_and_certificate("Token", "rsa:2048", "01"));
    const std::string frase = agente::testing::pdf::base64(pdf);

    auto signed_pdf = sign_pdf_with_token(serial, frase, std::nullopt, StampRequest{});
    ASSERT_TRUE(signed_pdf) << signed_pdf.error();
    const std::string bytes = agente::testing::pdf::unbase64(*signed_pdf);
    agente::testing::pdf::expect_valid_signed_pdf(bytes, "stamped on a token");
    TempDir out("agente-stamp");
    const agente::testing::CommandResult text = agente::testing::run_command(
        "pdftotext -enc UTF-8 '" + out.write("signed.pdf", bytes).string() + "' -");
    EXPECT_NE(text.output.find("Assinado digitalmente por\nTitular 01\n***.456.789-**\nData: "),
              std::string::npos)
        << text.output;

    const std::pair<StampRequest, std::string> refused[] = {
        {{-1, std::nullopt, false}, "Carimbo inválido"},
        {{2, std::nullopt, true}, "Página do carimbo inexistente: 2"},
        {{1, std::array{150.0, 150.0, 60.0, 60.0}, true}, "Posição do carimbo fora da página"},
    };
    for (const auto& [request, error] : refused) {
        SCOPED_TRACE(error);
        agente::testing::pdf::StderrCapture capture;
        auto result = sign_pdf_with_token(serial, frase, std::nullopt, request);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), error);
        EXPECT_EQ(capture.text().find("Abrindo sessão"), std::string::npos) << capture.text();
    }
}

TEST_F(SignPdfRunTest, LoginFailsWithAWrongOrMissingPin) {
    hsm.init_token("Token");
    const std::string serial = serial_of(hsm.add_key_and_certificate("Token", "rsa:2048", "01"));
    struct Case {
        std::string settings;
        std::string error;
    };
    for (const Case& c : {
             Case{"token_pin = 9999\n",
                  "Function::Login: PKCS11 error: The specified PIN is incorrect, i.e., does not "
                  "match the PIN stored on the token."},
             Case{"",
                  "PIN do token não configurado: defina token_pin no arquivo de "
                  "configuração do agente"},
         }) {
        SCOPED_TRACE(c.settings);
        testing::reset_token_pin_setting();
        write_settings("pkcs11_module = " + SOFTHSM_MODULE + "\n" + c.settings);
        auto [result, trace] = sign(serial);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        EXPECT_EQ(result.error().find(dir.path().string()), std::string::npos);
        EXPECT_NE(trace.find("Fazendo login no token...\n"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("9999"), std::string::npos);
    }
}

// SoftHSM2 never blocks a PIN, so the proof that no login is made is a token whose PIN has since
// become the configured one: it is still not tried until the settings file changes.
TEST_F(SignPdfRunTest, ARefusedPinIsNotTriedAgainUntilTheSettingsFileChanges) {
    hsm.init_token("Token");
    const std::string serial = serial_of(hsm.add_key_and_certificate("Token", "rsa:2048", "01"));
    const std::string refused =
        "PIN do token recusado; corrija token_pin no arquivo de configuração do agente";
    write_settings("pkcs11_module = " + SOFTHSM_MODULE + "\ntoken_pin = 9876\n");
    auto [first, first_trace] = sign(serial);
    ASSERT_FALSE(first);
    EXPECT_TRUE(
        first.error().starts_with("Function::Login: PKCS11 error: The specified PIN is incorrect"))
        << first.error();

    ASSERT_TRUE(run("pkcs11-tool --module " + SOFTHSM_MODULE +
                    " --token-label Token --login --pin " + USER_PIN +
                    " --change-pin --new-pin 9876 >/dev/null 2>&1"));
    for (int i = 0; i < 2; ++i) {
        auto [again, trace] = sign(serial);
        EXPECT_EQ(error_of(again), refused);
        EXPECT_TRUE(
            trace.ends_with("Fazendo login no token...\nArquivo de configuração do agente: " +
                            settings::settings_file_path() + "\n"))
            << trace;
    }
    write_settings("pkcs11_module = " + SOFTHSM_MODULE + "\ntoken_pin = 9876\n# corrigido\n");
    auto [fixed, fixed_trace] = sign(serial);
    EXPECT_TRUE(fixed) << error_of(fixed);
}

// SoftHSM2 lists one slot with an uninitialised token after the real ones: the walk passes over
// it instead of failing to open a session there.
TEST_F(SignPdfRunTest, NoMatchingCertificateOnAnyToken) {
    hsm.init_token("Primeiro");
    hsm.init_token("Segundo");
    hsm.add_key_and_certificate("Primeiro", "rsa:1024", "01");
    auto [result, trace] = sign("0123456789ABCDEF");
    EXPECT_EQ(error_of(result), NO_CERTIFICATE);
    EXPECT_EQ(count(trace, "Abrindo sessão no slot"), 2u) << trace;
    EXPECT_EQ(count(trace, "Buscando certificados no token...\n"), 2u) << trace;
}

TEST_F(SignPdfRunTest, MatchingCertificateWithoutKeyEndsTheRunEvenWithAPairOnALaterToken) {
    hsm.init_token("Um");
    hsm.init_token("Dois");
    const auto order = token_order();
    ASSERT_EQ(order.size(), 2u);
    // The complete pair goes on the later token; its certificate alone on the first one.
    auto der = hsm.add_key_and_certificate(order[1], "rsa:2048", "01");
    write_text(dir / "par.der", std::string(der.begin(), der.end()));
    hsm.add_certificate(order[0], dir / "par.der", "01");

    auto [result, trace] = sign(serial_of(der));
    EXPECT_EQ(error_of(result), NO_KEY);
    EXPECT_EQ(count(trace, "Abrindo sessão no slot"), 1u) << trace;
    EXPECT_TRUE(trace.ends_with("Procurando chave privada...\n")) << trace;
}

// SoftHSM2 takes CKM_RSA_PKCS with an EC key at C_SignInit and refuses it at C_Sign.
TEST_F(SignPdfRunTest, KeyTheTokenCannotUseForRsaFailsTheSignature) {
    hsm.init_token("Token");
    const std::string serial = serial_of(hsm.add_key_and_certificate("Token", "ec", "01"));
    auto [result, trace] = sign(serial);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Erro ao assinar: Function::")) << result.error();
    EXPECT_TRUE(trace.ends_with("Chave privada encontrada, assinando PDF...\n")) << trace;
    EXPECT_FALSE(is_loaded(SOFTHSM_MODULE));
}

// Each run initialises and finalises the module: overlapping runs would break each other.
TEST_F(SignPdfRunTest, ConcurrentRunsWaitForEachOtherAndBothSucceed) {
    hsm.init_token("Token");
    const std::string serial = serial_of(hsm.add_key_and_certificate("Token", "rsa:2048", "01"));
    const std::string frase = agente::testing::pdf::base64(pdf);
    std::vector<Result<std::string>> results(4, fail(std::string("not run")));
    {
        agente::testing::pdf::StderrCapture quiet;
        std::vector<std::jthread> threads;
        for (auto& result : results)
            threads.emplace_back([&] { result = sign_pdf_with_token(serial, frase); });
    }
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error();
        agente::testing::pdf::expect_valid_signed_pdf(agente::testing::pdf::unbase64(*result),
                                                      "concurrent");
    }
}

}  // namespace
}  // namespace agente
