// The agent's binary driven with curl, with a SoftHSM2 token, a certificate store and a settings
// file in temporary folders: /sign_pdf's PDF passes the validators and a failure comes back as
// 400; every serial /certificates lists signs on every route.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <vector>

#include "agent_process.hpp"
#include "assinatura/sign_pdf/token_pin.hpp"
#include "fixtures.hpp"
#include "settings/settings.hpp"
#include "support.hpp"
#include "test_support.hpp"
#include "utils/serial.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;

struct Answer {
    int status = 0;
    std::string body;
};

// curl against the agent's port: a GET without a body, or a POST of a SignRequest.
Answer curl(const TempDir& dir, const std::string& route, const std::string& options = "") {
    auto result = agente::testing::pdf::run_command("curl -s -o " + (dir / "answer.json").string() +
                                                    " -w '%{http_code}' " + options +
                                                    " http://127.0.0.1:60320" + route);
    return {std::atoi(result.output.c_str()), read_text(dir / "answer.json")};
}

Answer post(const TempDir& dir, const std::string& route, const std::string& serial,
            const std::string& frase, const std::string& extra_members = "") {
    write_text(dir / "body.json",
               "{\"serial\":\"" + serial + "\",\"frase\":\"" + frase + "\"" + extra_members + "}");
    return curl(
        dir, route,
        "-H 'Content-Type: application/json' --data-binary @" + (dir / "body.json").string());
}

Answer post_sign_pdf(const TempDir& dir, const std::string& serial, const std::string& pdf,
                     const std::string& extra_members = "") {
    return post(dir, "/sign_pdf", serial, agente::testing::pdf::base64(pdf), extra_members);
}

TEST(SignPdfEndToEnd, SignsThroughTheAgentAndAnswersFailuresWith400) {
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    SoftHsm hsm{dir / "hsm"};
    hsm.init_token("Token");
    auto der = hsm.add_key_and_certificate("Token", "rsa:2048", "01");
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    const std::string serial = serial_text(certificate);
    X509_free(certificate);
    fs::create_directories(dir / "agente-pki");
    write_text(settings::settings_file_path(), "pkcs11_module = " + SOFTHSM_MODULE +
                                                   "\ntoken_pin = " + USER_PIN +
                                                   "\nicp_brasil_policy = PA_PAdES_AD_RB_v1_0\n");
    ::chmod(settings::settings_file_path().c_str(), 0600);

    testing::AgentProcess agent(
        AGENTE_BINARY,
        {.data = dir / "data", .config = dir.path(), .softhsm_conf = std::getenv("SOFTHSM2_CONF")});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();

    // An unknown format is refused before the token (or its module) is looked for.
    const Answer unknown =
        post_sign_pdf(dir, serial, agente::testing::pdf::simple_pdf(), R"(,"formato":"cades")");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, R"({"erro":"Formato de assinatura desconhecido: cades"})");
    EXPECT_EQ(agent.err().find("Detectando biblioteca"), std::string::npos) << agent.err();

    // A cross-reference stream with object streams, as qpdf writes it.
    const std::string pdf = agente::testing::pdf::through_qpdf(agente::testing::pdf::simple_pdf(),
                                                               "--object-streams=generate");
    const Answer signed_answer = post_sign_pdf(dir, serial, pdf);
    ASSERT_EQ(signed_answer.status, 200) << signed_answer.body;
    const std::string prefix = "{\"pdf_assinado\":\"";
    ASSERT_TRUE(signed_answer.body.starts_with(prefix)) << signed_answer.body;
    ASSERT_TRUE(signed_answer.body.ends_with("\"}")) << signed_answer.body;
    const std::string base64 =
        signed_answer.body.substr(prefix.size(), signed_answer.body.size() - prefix.size() - 2);
    const std::string signed_once = agente::testing::pdf::unbase64(base64);
    agente::testing::pdf::expect_valid_signed_pdf(signed_once, "through the agent");

    // Signed again, under the ICP-Brasil policy the settings name: appended to, and both valid.
    const Answer again =
        post_sign_pdf(dir, serial, signed_once, R"(,"formato":"pades-icp-brasil")");
    ASSERT_EQ(again.status, 200) << again.body;
    const std::string signed_twice = agente::testing::pdf::unbase64(
        again.body.substr(prefix.size(), again.body.size() - prefix.size() - 2));
    EXPECT_TRUE(signed_twice.starts_with(signed_once));
    agente::testing::pdf::expect_valid_signed_pdf(signed_twice, "signed again through the agent");
    EXPECT_NE(signed_twice.find("/SubFilter /ETSI.CAdES.detached"), std::string::npos);
    // The v1.0 policy's OID 2.16.76.1.7.1.11.1, as the container holds it in hexadecimal.
    EXPECT_NE(signed_twice.find("0607604c0107010b01"), std::string::npos);
    agente::testing::pdf::TempDir check;
    const auto report = agente::testing::pdf::run_command(
        "pdfsig -nocert " + check.write("two.pdf", signed_twice).string());
    std::size_t valid = 0;
    for (std::size_t at = report.output.find("Signature is Valid."); at != std::string::npos;
         at = report.output.find("Signature is Valid.", at + 1))
        ++valid;
    EXPECT_EQ(valid, 2u) << report.output;

    const Answer refused = post_sign_pdf(dir, "00" + serial, pdf);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "{\"erro\":\"Certificado com esse serial não encontrado.\"}");

    EXPECT_NE(agent.err().find("Chave privada encontrada, assinando PDF...\n"), std::string::npos)
        << agent.err();
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text.push_back(DIGITS[b >> 4]);
        text.push_back(DIGITS[b & 0x0F]);
    }
    return text;
}

const std::regex SIGNATURE_OBJECT(
    R"re(\{"assinatura":"([A-Za-z0-9+/=]+)","certificado":"([A-Za-z0-9+/=]+)"\})re");

// The signature object names `signer` and its signature, in the byte order given, verifies over
// `digest` with the signer's key.
void expect_signature_of(const Answer& answer, const agente::testing::store::Cert& signer,
                         const std::vector<std::uint8_t>& digest, bool little_endian) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(answer.body, m, SIGNATURE_OBJECT)) << answer.body;
    EXPECT_EQ(agente::testing::store::decode_base64(m[2].str()),
              agente::testing::store::der_of(signer.get()));
    auto signature = agente::testing::store::decode_base64(m[1].str());
    if (little_endian) std::ranges::reverse(signature);
    EXPECT_TRUE(agente::testing::store::verify_digest(signer.get(), digest, signature));
}

// A page's round trip: read /certificates, send each listed serial back to every signing route.
// The store holds each certificate with its key, and a SoftHSM2 token holds the same
// certificates and keys for /sign_pdf.
TEST(ListedSerialsEndToEnd, EveryListedSerialSignsOnEveryRoute) {
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    agente::testing::store::TempStore store;
    SoftHsm hsm{dir / "hsm"};
    hsm.init_token("Token");

    struct Holder {
        std::string listed;  // the serial as /certificates lists it
        agente::testing::store::Key key;
        agente::testing::store::Cert cert;
    };
    std::vector<Holder> holders = {
        {"C35A", agente::testing::store::rsa2048(), nullptr},  // DER adds a sign octet
        {"0A1B", agente::testing::store::rsa2048_other(),
         nullptr},  // no sign octet, a leading zero digit
        {"EDCC", agente::testing::store::rsa2048(), nullptr},         // stored 00 ED CC
        {"-1234", agente::testing::store::rsa2048_other(), nullptr},  // stored ED CC
        {"0", agente::testing::store::rsa2048(), nullptr},            // stored 00
        // The longest serial RFC 5280 allows, 20 octets with the sign octet (poppler refuses
        // the signer of a PDF whose serial takes more).
        {"9F3A5C7E1B2D4F6081A3C5E7092B4D6F8193A5", agente::testing::store::rsa2048_other(),
         nullptr},
    };
    const std::size_t negative = 3;  // the holder of "-1234"
    for (std::size_t i = 0; i < holders.size(); ++i) {
        auto& h = holders[i];
        const std::string name = std::to_string(i + 1);
        h.cert = agente::testing::store::make_certificate(
            {.common_name = "TITULAR " + name + ":12345678901",
             .serial_hex = h.listed,
             .key = h.key});
        store.add(name, h.cert.get(), h.key.get());
        const std::string id = "0" + name;
        const fs::path key_file = dir / ("key" + name + ".pem");
        write_text(key_file, agente::testing::store::key_pem(h.key.get()));
        hsm.import_key("Token", key_file, id);
        const fs::path der_file = dir / ("cert" + name + ".der");
        const auto der = agente::testing::store::der_of(h.cert.get());
        write_text(der_file, std::string(der.begin(), der.end()));
        hsm.add_certificate("Token", der_file, id);
    }
    fs::create_directories(dir / "agente-pki");
    write_text(settings::settings_file_path(),
               "pkcs11_module = " + SOFTHSM_MODULE + "\ntoken_pin = " + USER_PIN + "\n");
    ::chmod(settings::settings_file_path().c_str(), 0600);

    testing::AgentProcess agent(
        AGENTE_BINARY, {.data = store.directory().parent_path().parent_path().parent_path(),
                        .config = dir.path(),
                        .softhsm_conf = std::getenv("SOFTHSM2_CONF")});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();

    const Answer listing = curl(dir, "/certificates");
    ASSERT_EQ(listing.status, 200) << listing.body;
    const std::regex listed_member(R"re("base64":"([A-Za-z0-9+/=]+)","serial":"([^"]*)")re");
    std::vector<std::pair<std::string, std::string>> listed;  // base64, serial
    for (std::sregex_iterator it(listing.body.begin(), listing.body.end(), listed_member), end;
         it != end; ++it) {
        listed.emplace_back((*it)[1].str(), (*it)[2].str());
    }
    ASSERT_EQ(listed.size(), holders.size()) << listing.body;

    const std::string challenge = "desafio de autenticação";
    const auto digest = agente::testing::store::sha256("documento a assinar");
    const std::string pdf = agente::testing::pdf::simple_pdf();
    for (std::size_t i = 0; i < holders.size(); ++i) {
        const auto& [base64, serial] = listed[i];
        const auto& holder = holders[i];
        SCOPED_TRACE(serial);
        EXPECT_EQ(serial, holder.listed);
        EXPECT_EQ(agente::testing::store::decode_base64(base64),
                  agente::testing::store::der_of(holder.cert.get()));

        // The negative serial's store text reads "edcc", so "EDCC" names it on this route: a
        // store text match wins over another certificate's listed serial.
        const agente::testing::store::Cert& challenge_signer =
            serial == "EDCC" ? holders[negative].cert : holder.cert;
        expect_signature_of(post(dir, "/sign_challenge", serial, challenge), challenge_signer,
                            agente::testing::store::sha256(challenge), /*little_endian=*/true);
        expect_signature_of(
            post(dir, "/sign_bytes", serial,
                 agente::testing::pdf::base64(std::string(digest.begin(), digest.end()))),
            holder.cert, digest, /*little_endian=*/false);

        const Answer signed_answer = post_sign_pdf(dir, serial, pdf);
        ASSERT_EQ(signed_answer.status, 200) << signed_answer.body;
        const std::string prefix = "{\"pdf_assinado\":\"";
        ASSERT_TRUE(signed_answer.body.starts_with(prefix)) << signed_answer.body;
        const std::string signed_pdf = agente::testing::pdf::unbase64(signed_answer.body.substr(
            prefix.size(), signed_answer.body.size() - prefix.size() - 2));
        agente::testing::pdf::expect_valid_signed_pdf(signed_pdf, serial);
        // The container carries the certificate whose serial was sent.
        EXPECT_NE(signed_pdf.find(hex_of(agente::testing::store::der_of(holder.cert.get()))),
                  std::string::npos);
    }
}

// How many signatures pdfsig finds valid in `pdf`.
std::size_t valid_signatures(const std::string& pdf) {
    agente::testing::pdf::TempDir check;
    const auto report = agente::testing::pdf::run_command("pdfsig -nocert " +
                                                          check.write("signed.pdf", pdf).string());
    std::size_t valid = 0;
    for (std::size_t at = report.output.find("Signature is Valid."); at != std::string::npos;
         at = report.output.find("Signature is Valid.", at + 1))
        ++valid;
    return valid;
}

std::string signed_pdf_of(const Answer& answer) {
    const std::string prefix = "{\"pdf_assinado\":\"";
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (!answer.body.starts_with(prefix)) return {};
    return agente::testing::pdf::unbase64(
        answer.body.substr(prefix.size(), answer.body.size() - prefix.size() - 2));
}

// An A1 certificate: a .pfx imported with `agente-pki import`, issued by an intermediate CA whose
// certificate the store holds, beside an A3 user's SoftHSM2 token. Each signs /sign_pdf in every
// format and co-signs the other's PDF; the token's key answers the store routes.
TEST(StoreKeysEndToEnd, AnImportedPfxSignsEveryFormatAndCosignsWithAToken) {
    namespace store_fixture = agente::testing::store;
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    SoftHsm hsm{dir / "hsm"};
    hsm.init_token("Token");
    const auto token_der = hsm.add_key_and_certificate("Token", "rsa:2048", "01");
    const auto token_certificate = store_fixture::parse_der(token_der);
    const std::string token_serial = serial_text(token_certificate.get());

    const auto intermediate =
        store_fixture::make_certificate({.common_name = "AC INTERMEDIARIA",
                                         .serial_hex = "77",
                                         .key = store_fixture::rsa2048_other(),
                                         .ca = true});
    const auto leaf =
        store_fixture::make_certificate({.common_name = "TITULAR A1:12345678901",
                                         .serial_hex = "A1C3",
                                         .key_usage = "digitalSignature,nonRepudiation",
                                         .issuer = intermediate,
                                         .issuer_key = store_fixture::rsa2048_other()});
    write_text(dir / "leaf.pem", store_fixture::pem_of(leaf.get()));
    write_text(dir / "leaf.key", store_fixture::key_pem(store_fixture::rsa2048().get()));
    ASSERT_TRUE(run("openssl pkcs12 -export -in " + (dir / "leaf.pem").string() + " -inkey " +
                    (dir / "leaf.key").string() + " -out " + (dir / "a1.pfx").string() +
                    " -passout pass:senha"));
    ASSERT_TRUE(run("echo senha | XDG_DATA_HOME=" + (dir / "data").string() + " " + AGENTE_BINARY +
                    " import " + (dir / "a1.pfx").string() + " >/dev/null"));
    const auto intermediate_der = store_fixture::der_of(intermediate.get());
    write_text(dir / "data" / "agente-pki" / "store" / "MY" / "ac-intermediaria.cer",
               std::string(intermediate_der.begin(), intermediate_der.end()));

    fs::create_directories(dir / "agente-pki");
    write_text(settings::settings_file_path(),
               "pkcs11_module = " + SOFTHSM_MODULE + "\ntoken_pin = " + USER_PIN + "\n");
    ::chmod(settings::settings_file_path().c_str(), 0600);
    testing::AgentProcess agent(
        AGENTE_BINARY,
        {.data = dir / "data", .config = dir.path(), .softhsm_conf = std::getenv("SOFTHSM2_CONF")});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();

    const std::string pdf = agente::testing::pdf::simple_pdf();
    for (const char* format : {"pkcs7", "pades", "pades-icp-brasil"}) {
        SCOPED_TRACE(format);
        const std::string signed_pdf = signed_pdf_of(
            post_sign_pdf(dir, "a1c3", pdf, std::string(R"(,"formato":")") + format + "\""));
        agente::testing::pdf::expect_valid_signed_pdf(signed_pdf, format);
        // The container carries the A1 certificate and the intermediate above it.
        EXPECT_NE(signed_pdf.find(hex_of(store_fixture::der_of(leaf.get()))), std::string::npos);
        EXPECT_NE(signed_pdf.find(hex_of(intermediate_der)), std::string::npos);
    }

    // Co-signing, each way: both signatures stay valid.
    const std::string by_store = signed_pdf_of(post_sign_pdf(dir, "A1C3", pdf));
    const std::string then_token =
        signed_pdf_of(post_sign_pdf(dir, token_serial, by_store, R"(,"formato":"pades")"));
    agente::testing::pdf::expect_valid_signed_pdf(then_token, "store, then token");
    EXPECT_EQ(valid_signatures(then_token), 2u);
    const std::string by_token = signed_pdf_of(post_sign_pdf(dir, token_serial, pdf));
    const std::string then_store =
        signed_pdf_of(post_sign_pdf(dir, "A1C3", by_token, R"(,"formato":"pades-icp-brasil")"));
    agente::testing::pdf::expect_valid_signed_pdf(then_store, "token, then store");
    EXPECT_EQ(valid_signatures(then_store), 2u);

    // The token's certificate is not in the store: its key answers the store routes.
    const auto digest = store_fixture::sha256("documento a assinar");
    expect_signature_of(post(dir, "/sign_challenge", token_serial, "desafio"), token_certificate,
                        store_fixture::sha256("desafio"), /*little_endian=*/true);
    expect_signature_of(
        post(dir, "/sign_bytes", token_serial,
             agente::testing::pdf::base64(std::string(digest.begin(), digest.end()))),
        token_certificate, digest, /*little_endian=*/false);
}

}  // namespace
}  // namespace agente
