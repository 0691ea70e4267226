// /certificates through the agent's binary with a SoftHSM2 token: the token's certificates follow
// the store's, described and filtered as they are; with the module gone from the settings, the
// answer is the store listing's, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <regex>

#include "agent_process.hpp"
#include "assinatura/store/store.hpp"
#include "fixtures.hpp"
#include "http/json_writer.hpp"
#include "raw_client.hpp"
#include "settings/settings.hpp"
#include "test_support.hpp"
#include "utils/certificate_description.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;
namespace store_fixtures = agente::testing::store;

// The regex collects every "nome" value in the JSON body, in the order it appears, and keeps
// duplicates. A certificate listed twice would show up twice.
std::vector<std::string> listed_names(const std::string& body) {
    static const std::regex name(R"re("nome":"([^"]*)")re");
    std::vector<std::string> names;
    for (std::sregex_iterator it(body.begin(), body.end(), name), end; it != end; ++it)
        names.push_back((*it)[1].str());
    return names;
}

agente::testing::RawResponse get_certificates() {
    return agente::testing::exchange(agente::testing::AGENT_PORT,
                                     agente::testing::make_request("GET", "/certificates"));
}

TEST(CertificatesWithTokens, TokenCertificatesListedAfterTheStoresThroughTheAgent) {
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    store_fixtures::TempStore store;
    SoftHsm hsm(dir / "hsm");
    hsm.init_token("Token");

    auto make = [](const std::string& common_name, const std::string& serial) {
        return store_fixtures::make_certificate({.common_name = common_name, .serial_hex = serial});
    };
    // in_both is placed in the store and on the token, to check that it is listed only once.
    const auto in_both = make("TITULAR DOS DOIS:12345678901", "B2");
    store.add("1", make("TITULAR DO REPOSITORIO:12345678901", "A1").get());
    store.add("2", in_both.get());
    int id = 0;
    // The token holds three objects with ids 01, 02 and 03. The last one, "SEM DOCUMENTO", has no
    // document after a colon, and the expected names show that it is not listed.
    for (const auto& c :
         {in_both, make("TITULAR DO TOKEN:11222333000181", "C3"), make("SEM DOCUMENTO", "D4")}) {
        const auto der = store_fixtures::der_of(c.get());
        const fs::path file = dir / ("cert" + std::to_string(++id) + ".der");
        write_text(file, std::string(der.begin(), der.end()));
        hsm.add_certificate("Token", file, "0" + std::to_string(id));
    }
    fs::create_directories(dir / "agente-pki");
    const fs::path settings_file = settings::settings_file_path();
    write_text(settings_file, "pkcs11_module = " + SOFTHSM_MODULE + "\n");
    ::chmod(settings_file.c_str(), 0600);

    // The agent's data folder is three levels above the store's directory.
    agente::testing::AgentProcess agent(
        AGENTE_BINARY, {.data = store.directory().parent_path().parent_path().parent_path(),
                        .config = dir.path(),
                        .softhsm_conf = std::getenv("SOFTHSM2_CONF")});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();

    const auto with_token = get_certificates();
    ASSERT_EQ(with_token.status, 200) << with_token.status_line << with_token.body;
    // The names come without their ":document" suffix: store entries first, then the one new token
    // certificate.
    EXPECT_EQ(listed_names(with_token.body),
              (std::vector<std::string>{"TITULAR DO REPOSITORIO", "TITULAR DOS DOIS",
                                        "TITULAR DO TOKEN"}));
    // The token holder's 14 digits, 11222333000181, must come out formatted as 11.222.333/0001-81.
    EXPECT_NE(with_token.body.find(R"("documento":"11.222.333/0001-81")"), std::string::npos)
        << with_token.body;

    // The settings file changed: the agent reads its module lines again.
    write_text(settings_file, "pkcs11_module = " + (dir / "ausente.so").string() + "\n");
    const auto without_module = get_certificates();
    auto store_listing = list_store_certificates();
    ASSERT_TRUE(store_listing) << store_listing.error();
    EXPECT_EQ(without_module.status, 200);
    // With the module path pointing at a missing file, the body must equal the JSON of the
    // listable store certificates exactly.
    EXPECT_EQ(without_module.body,
              http::json::certificate_array(listable_certificates(*store_listing)));
}

// The agent keeps the module loaded across listings and finalises it when it stops.
TEST(CertificatesWithTokens, AgentLoadsTheModuleOnceAndFinalisesItAtStop) {
    TempDir dir;
    FakeModule fake(dir / "fake.so", "");
    const auto der = self_signed_certificate("TITULAR DO TOKEN:12345678901");
    write_text(fake.path + ".der", std::string(der.begin(), der.end()));
    fs::create_directories(dir / "agente-pki");
    write_text(dir / "agente-pki/agente-pki.conf", "pkcs11_module = " + fake.path + "\n");
    ::chmod((dir / "agente-pki/agente-pki.conf").c_str(), 0600);

    agente::testing::AgentProcess agent(AGENTE_BINARY, {.config = dir.path()});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    for (int listing = 0; listing < 2; ++listing) {
        const auto answer = get_certificates();
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(listed_names(answer.body), std::vector<std::string>{"TITULAR DO TOKEN"});
    }
    // No Finalize may happen between listings, so the module stays loaded while the agent serves.
    EXPECT_EQ(fake.calls().find("Finalize"), std::string::npos) << fake.calls();

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
    const std::string calls = fake.calls();
    EXPECT_TRUE(calls.starts_with("GetFunctionList\nInitialize\n")) << calls;
    // The first Initialize starts at offset 16, right after "GetFunctionList\n". Searching from
    // offset 20 skips it, so any later Initialize would mean the module was initialised again.
    EXPECT_EQ(calls.find("Initialize", 20), std::string::npos) << calls;
    // The last call is Finalize, made after SIGTERM once the agent has stopped serving.
    EXPECT_TRUE(calls.ends_with("Finalize\n")) << calls;
}

}  // namespace
}  // namespace agente
