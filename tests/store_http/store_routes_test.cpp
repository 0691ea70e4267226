// /certificates, /sign_challenge and /sign_bytes through the agent binary, over its port, with a
// store folder made with OpenSSL at test time. Signatures are checked by OpenSSL.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "agent_process.hpp"
#include "fixtures.hpp"
#include "raw_client.hpp"

namespace {

namespace fs = std::filesystem;
using agente::testing::AGENT_PORT;
using agente::testing::AgentProcess;
using agente::testing::RawResponse;

std::string base64(const std::vector<std::uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string certificate_base64(const agente::testing::store::Cert& c) {
    return base64(agente::testing::store::der_of(c.get()));
}

fs::path data_home_of(const agente::testing::store::TempStore& store) {
    return store.directory().parent_path().parent_path().parent_path();
}

// Every entry under the data folder: its permission bits and the SHA-256 of its bytes.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const fs::path& root) {
    Snapshot entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string bytes;
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            bytes = s.str();
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o ",
                      static_cast<unsigned>(entry.status().permissions()));
        std::string text = mode;
        for (std::uint8_t b : agente::testing::store::sha256(bytes)) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", b);
            text += hex;
        }
        entries[fs::relative(entry.path(), root).string()] = text;
    }
    return entries;
}

// The agent started on a store folder; stopped with the logoff signal when it goes.
class RunningAgent {
  public:
    explicit RunningAgent(const agente::testing::store::TempStore& store)
        : process_(AGENTE_PKI_BINARY, {.data = data_home_of(store)}) {
        // Serving, and by this process: never another agent left on the port.
        ready_ = process_.wait_serving();
    }
    ~RunningAgent() { stop(); }
    // The logoff signal; the exit status (0 for a clean stop, also no sanitizer report).
    std::optional<int> stop() {
        process_.signal(SIGTERM);
        return process_.wait();
    }
    bool ready() const { return ready_; }
    std::string err() const { return process_.err(); }

  private:
    AgentProcess process_;
    bool ready_ = false;
};

RawResponse get_certificates() {
    return agente::testing::exchange(AGENT_PORT,
                                     agente::testing::make_request("GET", "/certificates"));
}

RawResponse post(const std::string& route, const std::string& serial, const std::string& frase) {
    const std::string body = R"({"serial":")" + serial + R"(","frase":")" + frase + R"("})";
    return agente::testing::exchange(
        AGENT_PORT,
        agente::testing::make_request("POST", route, {{"content-type", "application/json"}}, body));
}

// The store of the suite, in file-name order:
//   1  FULANO DE TAL:12345678901, serial DER 00 C3 5A 01, RSA-2048 key
//   2  a common name without ':', serial 2, EC key (a key storage provider's key)
//   3  JOÃO DA SILVA:98765432100, serial 0A1B, another RSA-2048 key
//   4  EMPRESA EXEMPLO LTDA:12345678000199, serial 1, no key
class StoreRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        store_ = std::make_unique<agente::testing::store::TempStore>();
        using agente::testing::store::make_certificate;
        fulano_ = make_certificate({.common_name = "FULANO DE TAL:12345678901",
                                    .serial_hex = "C35A01",
                                    .key = agente::testing::store::rsa2048()});
        sem_documento_ = make_certificate({.common_name = "SEM DOIS PONTOS 123",
                                           .serial_hex = "2",
                                           .key = agente::testing::store::ec_p256()});
        joao_ = make_certificate({.common_name = "JOÃO DA SILVA:98765432100",
                                  .serial_hex = "0A1B",
                                  .not_after = "20301015120000Z",
                                  .key = agente::testing::store::rsa2048_other()});
        empresa_ = make_certificate(
            {.common_name = "EMPRESA EXEMPLO LTDA:12345678000199", .serial_hex = "1"});
        store_->add("1", fulano_.get(), agente::testing::store::rsa2048().get());
        store_->add("2", sem_documento_.get(), agente::testing::store::ec_p256().get());
        store_->add("3", joao_.get(), agente::testing::store::rsa2048_other().get(), /*pem=*/true);
        store_->add("4", empresa_.get());
        before_ = snapshot(data_home_of(*store_));
        agent_ = std::make_unique<RunningAgent>(*store_);
    }

    static void TearDownTestSuite() {
        EXPECT_EQ(agent_->stop(), 0) << agent_->err();
        agent_.reset();
        // The agent only ever reads the store: nothing added, removed or changed.
        EXPECT_EQ(snapshot(data_home_of(*store_)), before_);
        store_.reset();
        fulano_ = sem_documento_ = joao_ = empresa_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(agent_->ready()) << agent_->err();
        err_offset_ = agent_->err().size();
    }

    // What the agent wrote on standard error since the test began.
    std::string new_err() const { return agent_->err().substr(err_offset_); }

    static inline std::unique_ptr<agente::testing::store::TempStore> store_;
    static inline std::unique_ptr<RunningAgent> agent_;
    static inline Snapshot before_;
    static inline agente::testing::store::Cert fulano_, sem_documento_, joao_, empresa_;
    std::size_t err_offset_ = 0;
};

TEST_F(StoreRoutes, CertificatesListsTheListableOnesInStoreOrder) {
    const RawResponse r = get_certificates();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Member order fixed, accented text raw UTF-8, the certificate without ':' left out.
    EXPECT_EQ(r.body,
              R"([{"nome":"FULANO DE TAL","documento":"123.456.789-01","validade":"31/12/2049",)"
              R"("base64":")" +
                  certificate_base64(fulano_) +
                  R"(","serial":"C35A01"},)"
                  R"({"nome":"JOÃO DA SILVA","documento":"987.654.321-00","validade":"15/10/2030",)"
                  R"("base64":")" +
                  certificate_base64(joao_) +
                  R"(","serial":"0A1B"},)"
                  R"({"nome":"EMPRESA EXEMPLO LTDA","documento":"12.345.678/0001-99",)"
                  R"("validade":"31/12/2049","base64":")" +
                  certificate_base64(empresa_) + R"(","serial":"01"}])");
}

// The two store signing routes. `signer` null: the request fails with `failure`.
struct SignCase {
    std::string serial;
    std::string frase;
    const agente::testing::store::Cert* signer;
    std::string failure;
};

const std::regex SIGNATURE_OBJECT(
    R"re(\{"assinatura":"([A-Za-z0-9+/=]+)","certificado":"([A-Za-z0-9+/=]+)"\})re");

TEST_F(StoreRoutes, SignChallengeSignsWithTheStoreOrListedSerialForm) {
    const std::string not_found =
        "\"Certificado com esse serial não encontrado no Windows Certificate Store\"";
    const std::vector<SignCase> cases = {
        {"00c35a01", "desafio de autenticação ✓", &fulano_, ""},
        {"00C35A01", "", &fulano_, ""},  // case ignored; the empty challenge is signed
        {"0a1b", "x", &joao_, ""},
        {"C35A01", "x", &fulano_, ""},        // as listed, without the sign octet
        {"000A1B", "x", nullptr, not_found},  // a sign octet the certificate does not have
        {"02", "x", nullptr, not_found},      // a key storage provider's key is passed over
        {"01", "x", nullptr, not_found},      // no key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        const RawResponse r = post("/sign_challenge", c.serial, c.frase);
        if (!c.signer) {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, c.failure);
            continue;
        }
        EXPECT_EQ(r.status, 200);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.body, m, SIGNATURE_OBJECT)) << r.body;
        EXPECT_EQ(m[2].str(), certificate_base64(*c.signer));
        // Little-endian as the provider returns it: reversed, it is a PKCS #1 signature.
        auto signature = agente::testing::store::decode_base64(m[1].str());
        EXPECT_EQ(signature.size(), 256u);
        std::ranges::reverse(signature);
        EXPECT_TRUE(agente::testing::store::verify_digest(
            c.signer->get(), agente::testing::store::sha256(c.frase), signature));
    }
}

TEST_F(StoreRoutes, SignChallengeTracesAroundTheOperation) {
    // Success: the handler's lines enclose the operation's.
    RawResponse r = post("/sign_challenge", "00c35a01", "abc");
    ASSERT_EQ(r.status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m, SIGNATURE_OBJECT));
    EXPECT_EQ(new_err(),
              "Iniciando função de assinatura...\n"
              "Abrindo Windows Certificate Store...\n"
              "Certificado encontrado com serial: 00c35a01\n"
              "Serial corresponde! Obtendo chave privada...\n"
              "Chave privada obtida, criando hash...\n"
              "Assinando com chave privada...\n"
              "Desafio: abc\n"
              "Assinatura (base64): " +
                  m[1].str() +
                  "\n"
                  "consultou...\n");

    // Failure: every certificate visited, the tokens asked (no module here), and "consultou..."
    // still written.
    err_offset_ = agent_->err().size();
    r = post("/sign_challenge", "FF", "abc");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(new_err(),
              "Iniciando função de assinatura...\n"
              "Abrindo Windows Certificate Store...\n"
              "Certificado encontrado com serial: 00c35a01\n"
              "Certificado encontrado com serial: 02\n"
              "Certificado encontrado com serial: 0a1b\n"
              "Certificado encontrado com serial: 01\n"
              "Detectando biblioteca PKCS#11...\n"
              "consultou...\n");
}

TEST_F(StoreRoutes, SignBytesSignsTheGivenDigestWithTheCanonicalSerial) {
    const auto digest = agente::testing::store::sha256("documento a assinar");
    const std::string frase = base64(digest);
    const std::vector<SignCase> cases = {
        {"c35a01", frase, &fulano_, ""},
        {"0A1B", frase, &joao_, ""},
        {"00C35A01", frase, nullptr, "Certificado com serial 00C35A01 não encontrado"},
        {std::string(100'000, '7'), frase, nullptr,
         "Certificado com serial " + std::string(64, '7') + "… não encontrado"},
        {"C35A01", "abc$", nullptr, "Erro ao decodificar Base64: Invalid symbol 36, offset 3."},
        {"C35A01", base64(std::vector<std::uint8_t>(31, 7)), nullptr,
         "Hash SHA-256 inválido: esperados 32 bytes, recebidos 31 bytes"},
        {"01", frase, nullptr,
         "Erro ao obter tamanho da propriedade: Cannot find object or property. (0x80092004)"},
        {"02", frase, nullptr, "Falha ao acessar o provedor criptográfico"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial + " " + c.frase);
        const RawResponse r = post("/sign_bytes", c.serial, c.frase);
        if (!c.signer) {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, R"({"erro":")" + c.failure + R"("})");
            continue;
        }
        EXPECT_EQ(r.status, 200);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.body, m, SIGNATURE_OBJECT)) << r.body;
        EXPECT_EQ(m[2].str(), certificate_base64(*c.signer));
        // Big-endian as it comes: RSASSA-PKCS1-v1_5 SHA-256 over the digest sent.
        const auto signature = agente::testing::store::decode_base64(m[1].str());
        EXPECT_EQ(signature.size(), 256u);
        EXPECT_TRUE(agente::testing::store::verify_digest(c.signer->get(), digest, signature));
    }
}

// Stores that hold nothing to list: an error when empty, an empty list when nothing passes.
TEST(StoreRoutesListing, EmptyStoreAndNothingListable) {
    struct Case {
        std::vector<std::string> common_names;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{}, 500, "\"Nenhum certificado encontrado no Windows Certificate Store\""},
        {{"SEM DOIS PONTOS", "   :12345678901", "NOME:"}, 200, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        agente::testing::store::TempStore store;
        store.create_directory();
        for (std::size_t i = 0; i < c.common_names.size(); ++i)
            store.add(
                std::to_string(i),
                agente::testing::store::make_certificate({.common_name = c.common_names[i]}).get());
        const auto before = snapshot(data_home_of(store));
        {
            RunningAgent agent(store);
            ASSERT_TRUE(agent.ready()) << agent.err();
            const RawResponse r = get_certificates();
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(agent.stop(), 0) << agent.err();
        }
        EXPECT_EQ(snapshot(data_home_of(store)), before);
    }
}

}  // namespace
