// The user's decision per site, through the agent binary over its port, with a pinentry stand-in
// of ours that records what it was told and answers as each test says.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "command.hpp"
#include "environment.hpp"
#include "fake_pinentry.hpp"
#include "fixtures.hpp"
#include "raw_client.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace {

namespace fs = std::filesystem;
using agente::testing::AGENT_PORT;
using agente::testing::AgentProcess;
using agente::testing::RawResponse;
using agente::testing::read_file;
using agente::testing::TempDir;
using agente::testing::wait_until;

constexpr std::string_view DENIED = "Acesso negado pelo usuário";
constexpr std::string_view NOT_CONFIRMED = "Acesso não confirmado pelo usuário";
constexpr std::string_view NO_DIALOG = "Não foi possível pedir a confirmação do usuário";

std::string json_string(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}
std::string erro_object(std::string_view text) {
    return R"({"erro":")" + std::string(text) + "\"}";
}

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers origin_header(const std::optional<std::string>& origin) {
    if (!origin) return {};
    return {{"origin", *origin}};
}

RawResponse get_certificates(const std::optional<std::string>& origin) {
    return agente::testing::exchange(
        AGENT_PORT, agente::testing::make_request("GET", "/certificates", origin_header(origin)));
}

RawResponse post(const std::string& route, const std::optional<std::string>& origin,
                 const std::string& serial = "C35A01") {
    Headers headers = origin_header(origin);
    headers.emplace_back("content-type", "application/json");
    // A challenge, or the Base64 of a 32-byte digest.
    const std::string frase = route == "/sign_challenge" ? "desafio" : std::string(43, 'A') + "=";
    const std::string body = R"({"serial":")" + serial + R"(","frase":")" + frase + R"("})";
    return agente::testing::exchange(AGENT_PORT,
                                     agente::testing::make_request("POST", route, headers, body));
}

// The store of the suite: one certificate with its key.
class ConsentStore {
  public:
    ConsentStore() {
        using agente::testing::store::make_certificate;
        auto fulano =
            make_certificate({.common_name = "FULANO DE TAL:12345678901", .serial_hex = "C35A01"});
        store_.add("fulano", fulano.get(), agente::testing::store::rsa2048().get());
    }
    fs::path data_home() const {
        return store_.directory().parent_path().parent_path().parent_path();
    }

  private:
    agente::testing::store::TempStore store_;
};

// The agent with its own settings file, the pinentry stand-in and, per test, its settings lines.
class Consent : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { store_ = std::make_unique<ConsentStore>(); }
    static void TearDownTestSuite() { store_.reset(); }

    void SetUp() override { fs::create_directories(config_ / "agente-pki"); }
    void TearDown() override {
        if (agent_) {
            agent_->signal(SIGTERM);
            EXPECT_EQ(agent_->wait(), 0) << agent_->err();
        }
    }

    fs::path pinentry_path() const { return pinentry_.program(); }
    fs::path sites_path() const { return config_ / "agente-pki" / "sites"; }

    // Starts the agent with `settings` (the stand-in and a 5 s timeout unless they name others).
    void start(const std::string& settings = "site_consent = ask\n") {
        std::string text = "pinentry_program = " + pinentry_path().string() +
                           "\nconsent_timeout_seconds = 5\n" + settings;
        const fs::path file = config_ / "agente-pki" / "agente-pki.conf";
        agente::testing::write_file(file, text);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        agent_.emplace(AGENTE_PKI_BINARY, agente::testing::AgentHomes{.data = store_->data_home(),
                                                                      .config = config_.path()});
        ASSERT_TRUE(agent_->wait_serving()) << agent_->err();
    }

    // What the stand-in was told, one dialog per element (each ends with its CONFIRM or GETPIN).
    std::vector<std::string> dialogs() const { return pinentry_.dialogs(); }
    // Waits for the `count`th dialog, then answers it.
    void answer(std::size_t count, const std::string& word) {
        ASSERT_TRUE(pinentry_.answer(count, word)) << count;
    }
    // A request sent on another thread, answered in the dialog `count` with `word`.
    template <class Request>
    RawResponse answered(std::size_t count, const std::string& word, Request request) {
        auto pending = std::async(std::launch::async, request);
        answer(count, word);
        return pending.get();
    }

    agente::testing::CommandResult sites(const std::string& arguments) {
        return agente::testing::run_command("XDG_CONFIG_HOME='" + config_.path().string() + "' '" +
                                            AGENTE_PKI_BINARY + "' sites " + arguments + " 2>&1");
    }

    static inline std::unique_ptr<ConsentStore> store_;
    TempDir config_{"agente-consent-config"};
    agente::testing::FakePinentry pinentry_{AGENTE_FAKE_PINENTRY};
    std::optional<AgentProcess> agent_;
};

const std::string PORTAL = "https://portal.example";

TEST_F(Consent, FirstRequestAsksAndIsServedAfterAllowTheNextDoesNotAsk) {
    start();
    RawResponse first = answered(1, "ok", [] { return get_certificates(PORTAL); });
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_NE(first.body.find("FULANO DE TAL"), std::string::npos);
    ASSERT_EQ(dialogs().size(), 1u);
    const std::string dialog = dialogs()[0];
    EXPECT_NE(dialog.find("SETTITLE Agente PKI: permissão para https://portal.example\n"),
              std::string::npos)
        << dialog;
    EXPECT_NE(dialog.find("%0a%0ahttps://portal.example%0a%0aEle quer ver seus certificados."),
              std::string::npos)
        << dialog;
    EXPECT_NE(dialog.find("SETOK _Permitir\nSETNOTOK _Bloquear\nSETCANCEL _Cancelar\n"),
              std::string::npos)
        << dialog;

    // Remembered: the listing and the signatures are served with no dialog.
    EXPECT_EQ(get_certificates(PORTAL).status, 200);
    EXPECT_EQ(post("/sign_challenge", PORTAL).status, 200);
    EXPECT_EQ(post("/sign_bytes", PORTAL).status, 200);
    EXPECT_EQ(dialogs().size(), 1u);

    // The file: one line, private to the user; the command lists it.
    const std::string sites_text = read_file(sites_path());
    EXPECT_TRUE(sites_text.starts_with("https://portal.example permitido 20")) << sites_text;
    EXPECT_EQ(fs::status(sites_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto listed = sites("");
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.output, sites_text);

    // Forgotten: the next request asks again.
    auto removed = sites("remove https://PORTAL.example:443");
    EXPECT_EQ(removed.status, 0) << removed.output;
    RawResponse again = answered(2, "notok", [] { return get_certificates(PORTAL); });
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.body, json_string(DENIED));
}

// Blocking is remembered, and each route refuses in its own shape, with the cross-origin headers
// so the page can read the text.
TEST_F(Consent, BlockIsRememberedAndEachRouteRefusesInItsShape) {
    start();
    RawResponse first = answered(1, "notok", [] { return post("/sign_challenge", PORTAL); });
    EXPECT_EQ(first.status, 403);
    EXPECT_EQ(first.body, json_string(DENIED));
    EXPECT_EQ(first.header("access-control-allow-origin"), PORTAL);
    EXPECT_NE(dialogs()[0].find("Ele quer assinar com o certificado de FULANO DE TAL."),
              std::string::npos)
        << dialogs()[0];

    struct Case {
        std::string route;
        std::string body;
    };
    for (const Case& c :
         {Case{"/certificates", json_string(DENIED)}, Case{"/sign_challenge", json_string(DENIED)},
          Case{"/sign_bytes", erro_object(DENIED)}, Case{"/sign_pdf", erro_object(DENIED)}}) {
        RawResponse r =
            c.route == "/certificates" ? get_certificates(PORTAL) : post(c.route, PORTAL);
        EXPECT_EQ(r.status, 403) << c.route;
        EXPECT_EQ(r.body, c.body) << c.route;
        EXPECT_EQ(r.header("access-control-allow-origin"), PORTAL) << c.route;
    }
    EXPECT_EQ(dialogs().size(), 1u);
    EXPECT_TRUE(read_file(sites_path()).starts_with("https://portal.example bloqueado 20"));
}

// Closing the dialog, letting it time out or losing the program decides nothing: this request is
// refused, and the next one asks again.
TEST_F(Consent, UndecidedDialogRefusesThisRequestOnly) {
    start("site_consent = ask\nconsent_timeout_seconds = 1\n");
    struct Case {
        std::string answer;  // empty: none, the dialog times out
        std::string_view text;
    };
    std::size_t shown = 0;
    for (const Case& c : {Case{"cancel", NOT_CONFIRMED}, Case{"", NOT_CONFIRMED},
                          Case{"vanish", NO_DIALOG}, Case{"error", NO_DIALOG}}) {
        RawResponse r;
        if (c.answer.empty()) {
            r = post("/sign_bytes", PORTAL);
            ++shown;
        } else {
            r = answered(++shown, c.answer, [] { return post("/sign_bytes", PORTAL); });
        }
        EXPECT_EQ(r.status, 403) << c.answer;
        EXPECT_EQ(r.body, erro_object(c.text)) << c.answer;
        EXPECT_FALSE(fs::exists(sites_path())) << c.answer;
    }
    EXPECT_EQ(dialogs().size(), shown);
    RawResponse allowed = answered(shown + 1, "ok", [] { return post("/sign_bytes", PORTAL); });
    EXPECT_EQ(allowed.status, 200) << allowed.body;
}

// An origin is its scheme, host and port, compared as allowed_origin lines are.
TEST_F(Consent, AnotherSchemeHostOrPortAsksAgain) {
    start();
    const std::string allowed = "https://portal.example:8443";
    EXPECT_EQ(answered(1, "ok", [&] { return get_certificates(allowed); }).status, 200);
    std::size_t shown = 1;
    for (const std::string origin : {"http://portal.example:8443", "https://outro.example:8443",
                                     "https://portal.example:8444", "https://portal.example"}) {
        RawResponse r = answered(++shown, "notok", [&] { return get_certificates(origin); });
        EXPECT_EQ(r.status, 403) << origin;
        EXPECT_NE(dialogs().back().find("%0a%0a" + origin + "%0a%0a"), std::string::npos)
            << dialogs().back();
    }
    // The same origin written otherwise is the same site.
    EXPECT_EQ(get_certificates("HTTPS://Portal.Example:8443").status, 200);
    EXPECT_EQ(dialogs().size(), shown);
}

// Local programs (no Origin), listed origins, preflights and unknown routes never ask.
TEST_F(Consent, RequestsThatNeverAsk) {
    start(
        "site_consent = ask\nallowed_origin = https://empresa.example\n"
        "allowed_origin = https://portal.example\n");
    EXPECT_EQ(get_certificates(std::nullopt).status, 200);
    EXPECT_EQ(post("/sign_challenge", std::nullopt).status, 200);
    EXPECT_EQ(get_certificates("https://empresa.example").status, 200);
    EXPECT_EQ(post("/sign_bytes", "https://empresa.example").status, 200);
    RawResponse preflight = agente::testing::exchange(
        AGENT_PORT, agente::testing::make_request(
                        "OPTIONS", "/sign_bytes",
                        {{"origin", PORTAL}, {"access-control-request-method", "POST"}}));
    EXPECT_EQ(preflight.status, 200);
    RawResponse unknown = agente::testing::exchange(
        AGENT_PORT, agente::testing::make_request("GET", "/nada", {{"origin", PORTAL}}));
    EXPECT_EQ(unknown.status, 404);
    // An unlisted origin keeps the list's refusal, without the cross-origin headers.
    RawResponse unlisted = get_certificates("https://outro.example");
    EXPECT_EQ(unlisted.status, 403);
    EXPECT_EQ(unlisted.body, "");
    EXPECT_FALSE(unlisted.header("access-control-allow-origin"));
    EXPECT_FALSE(pinentry_.told_anything());
}

// One dialog at a time: a second origin waits its turn, a second request of the first origin
// takes the first one's decision, and each dialog names its own origin only.
TEST_F(Consent, ConcurrentOriginsEachSeeTheirOwnDialog) {
    start();
    const std::string other = "https://outro.example";
    auto first = std::async(std::launch::async, [] { return get_certificates(PORTAL); });
    ASSERT_TRUE(wait_until([&] { return dialogs().size() == 1; }));
    auto second = std::async(std::launch::async, [&] { return get_certificates(other); });
    auto same = std::async(std::launch::async, [] { return post("/sign_challenge", PORTAL); });
    answer(1, "ok");
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(same.get().status, 200);
    answer(2, "notok");
    EXPECT_EQ(second.get().status, 403);
    const auto shown = dialogs();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_NE(shown[0].find(PORTAL), std::string::npos);
    EXPECT_EQ(shown[0].find(other), std::string::npos);
    EXPECT_NE(shown[1].find(other), std::string::npos);
    EXPECT_EQ(shown[1].find(PORTAL), std::string::npos);
}

// The consent mode: `site_consent = off` serves every page as before; without a display the
// default is off; `ask` with no program that can show a dialog refuses.
TEST_F(Consent, ModesFromTheSettingsAndTheDisplay) {
    struct Case {
        std::string settings;
        std::optional<std::string> display;
        int status;
        std::string start_line;
    };
    const std::vector<Case> cases = {
        {"site_consent = off\n", ":0", 200, "Confirmação de sites desativada (site_consent = off)"},
        {"", std::nullopt, 200, "Confirmação de sites desativada: sem tela gráfica"},
        {"pinentry_program = /nao/existe\nsite_consent = ask\n", ":0", 403,
         "Confirmação de sites ativa (site_consent = ask), mas nenhuma janela"},
    };
    for (const Case& c : cases) {
        agente::testing::ScopedEnvironment display("DISPLAY", c.display);
        agente::testing::ScopedEnvironment wayland("WAYLAND_DISPLAY", std::nullopt);
        start(c.settings);
        RawResponse r = get_certificates(PORTAL);
        EXPECT_EQ(r.status, c.status) << c.settings;
        if (c.status == 403) EXPECT_EQ(r.body, json_string(NO_DIALOG));
        EXPECT_NE(agent_->err().find(c.start_line), std::string::npos) << agent_->err();
        agent_->signal(SIGTERM);
        EXPECT_EQ(agent_->wait(), 0);
        agent_.reset();
    }
    EXPECT_FALSE(pinentry_.told_anything());
}

// A sites file that others may change is not trusted; one the user edits is seen at once.
TEST_F(Consent, SitesFileOthersCanChangeIsNotTrusted) {
    agente::testing::write_file(sites_path(),
                                "https://portal.example permitido 2026-01-01T00:00:00Z\n");
    fs::permissions(sites_path(), fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_write | fs::perms::others_write);
    start();
    RawResponse r = answered(1, "cancel", [] { return get_certificates(PORTAL); });
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, json_string(NOT_CONFIRMED));
    fs::permissions(sites_path(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(get_certificates(PORTAL).status, 200);
    auto cleared = sites("clear");
    EXPECT_EQ(cleared.status, 0) << cleared.output;
    EXPECT_EQ(sites("").output, "Nenhuma decisão sobre sites registrada.\n");
    EXPECT_EQ(answered(2, "notok", [] { return get_certificates(PORTAL); }).status, 403);
}

}  // namespace
