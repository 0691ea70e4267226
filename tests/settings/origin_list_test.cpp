// The allowed_origin list in force never fails open: every state a file can pass through while
// an editor or sync tool rewrites it, removes it or replaces it, with the clock in the test's hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "settings/origin_list.hpp"
#include "settings/settings.hpp"
#include "stderr_capture.hpp"
#include "temp_dir.hpp"

namespace agente::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agente::testing::StderrCapture;
using agente::testing::TempDir;
using Origins = std::vector<std::string>;

class OriginListTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path file = dir / "agente-pki.conf";
    std::chrono::steady_clock::time_point now{};
    OriginList::Clock clock = [this] { return now; };

    void write(const std::string& text) {
        fs::remove_all(file);
        agente::testing::write_file(file, text);
    }
    std::string note(const std::string& what) {
        return "Arquivo de configuração do agente " + what + " (" + file.string() + ")\n";
    }
};

TEST_F(OriginListTest, WithoutAListInForceEveryOriginIsServed) {
    OriginList list(file.string(), clock);
    EXPECT_EQ(list.origins(), Origins{});
    write("# nada\n");
    list.refresh();
    EXPECT_EQ(list.origins(), Origins{});
    write("allowed_origin = https://a.example\nallowed_origin = https://b.example\n");
    const auto version = list.refresh();
    EXPECT_EQ(list.origins(), (Origins{"https://a.example", "https://b.example"}));
    EXPECT_EQ(list.refresh(), version);  // nothing changed
}

// Emptied, or written anew without its lines yet: the list stays until the file has not changed
// for 5 seconds; lines written back within that time simply replace it.
TEST_F(OriginListTest, AFileWithoutLinesEndsTheListOnlyOnceSettled) {
    write("allowed_origin = https://a.example\n");
    OriginList list(file.string(), clock);
    const auto in_force = list.refresh();

    StderrCapture traces;
    write("");
    EXPECT_EQ(list.refresh(), in_force);
    now += 3s;
    write("# a metade\n");  // changed again: the 5 seconds start anew
    EXPECT_EQ(list.refresh(), in_force);
    now += 4900ms;
    EXPECT_EQ(list.refresh(), in_force);
    EXPECT_EQ(list.origins(), Origins{"https://a.example"});
    now += 100ms;
    EXPECT_NE(list.refresh(), in_force);
    EXPECT_EQ(list.origins(), Origins{});
    EXPECT_EQ(traces.text(),
              note("sem allowed_origin: a lista em vigor continua até o arquivo ficar 5 "
                   "segundos sem mudar") +
                  "Arquivo de configuração do agente sem allowed_origin há 5 segundos: a lista "
                  "de origens permitidas terminou, todas as origens são atendidas (" +
                  file.string() + ")\n");

    write("allowed_origin = https://a.example\n");
    list.refresh();
    write("");
    list.refresh();
    now += 2s;
    write("allowed_origin = https://c.example\n");
    list.refresh();
    now += 1h;
    list.refresh();
    EXPECT_EQ(list.origins(), Origins{"https://c.example"});
}

// Removed, replaced by a folder, a FIFO, a device, a file over 1 MiB: the list stays, however
// long it takes, and each reason is traced once.
TEST_F(OriginListTest, AFileThatCannotBeReadKeepsTheList) {
    write("allowed_origin = https://a.example\n");
    OriginList list(file.string(), clock);
    const auto in_force = list.refresh();
    const struct {
        std::function<void()> make;
        std::string trace;
    } cases[] = {
        {[&] { fs::remove(file); },
         note("removido: a lista allowed_origin em vigor continua até o agente reiniciar")},
        {[&] { fs::create_directory(file); },
         note("não é um arquivo comum: a lista allowed_origin em vigor continua")},
        {[&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         note("não é um arquivo comum: a lista allowed_origin em vigor continua")},
        {[&] { fs::create_symlink("/dev/null", file); },
         note("não é um arquivo comum: a lista allowed_origin em vigor continua")},
        {[&] {
             agente::testing::write_file(
                 file, std::string(1024 * 1024, '#') + "\nallowed_origin = https://b.example\n");
         },
         "Arquivo de configuração do agente ignorado: maior que 1 MiB (" + file.string() + ")\n" +
             note("maior que 1 MiB: a lista allowed_origin em vigor continua")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        fs::remove_all(file);
        list.refresh();
        StderrCapture traces;
        c.make();
        EXPECT_EQ(list.refresh(), in_force);
        now += 1h;
        EXPECT_EQ(list.refresh(), in_force);
        EXPECT_EQ(list.origins(), Origins{"https://a.example"});
        if (c.trace.find("removido") == std::string::npos) EXPECT_EQ(traces.text(), c.trace);
    }
    // A file that comes back is judged as any other.
    fs::remove_all(file);
    write("allowed_origin = https://b.example\n");
    list.refresh();
    EXPECT_EQ(list.origins(), Origins{"https://b.example"});
}

// The other keys the running agent watches come from the same read: one value until the file
// changes, never holding the PIN; a removed file gives the defaults while the list stays.
TEST_F(OriginListTest, SharesTheLastReadWithoutThePin) {
    write(
        "allowed_origin = https://a.example\nsite_consent = ask\nconsent_timeout_seconds = 7\n"
        "pinentry_program = /usr/bin/pinentry-gtk-2\ntoken_pin = 1234\n");
    OriginList list(file.string(), clock);
    const auto first = list.settings();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->site_consent, SiteConsent::ask);
    EXPECT_EQ(first->consent_timeout, 7s);
    EXPECT_EQ(first->pinentry_program, "/usr/bin/pinentry-gtk-2");
    EXPECT_FALSE(first->token_pin);
    list.refresh();
    EXPECT_EQ(list.settings(), first);  // unchanged file: the same value, not read again

    write("allowed_origin = https://a.example\nsite_consent = off\n");
    list.refresh();
    EXPECT_EQ(list.settings()->site_consent, SiteConsent::off);

    fs::remove_all(file);
    list.refresh();
    EXPECT_EQ(list.settings()->site_consent, std::nullopt);
    EXPECT_EQ(list.origins(), Origins{"https://a.example"});
}

}  // namespace
}  // namespace agente::settings
