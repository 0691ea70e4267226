// The dialog library against the pinentry stand-in: each way a dialog ends, the PIN taken from
// data lines, and the process gone once the call returns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <string>

#include "temp_dir.hpp"
#include "ui/dialogs.hpp"
#include "wait.hpp"

namespace {

namespace fs = std::filesystem;
using agente::testing::read_file;
using agente::testing::wait_until;
using agente::ui::Answer;

class Dialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::copy_file(AGENTE_FAKE_PINENTRY, dir_ / "pinentry");
        // owner_all makes the copy executable.
        fs::permissions(dir_ / "pinentry", fs::perms::owner_all);
        ASSERT_EQ(::mkfifo((dir_ / "answer").c_str(), 0600), 0);
        settings_.program = (dir_ / "pinentry").string();
        // Ten seconds keeps the answered cases clear of the timeout.
        settings_.timeout = std::chrono::seconds(10);
    }
    // Answers the dialog once the stand-in waits for its answer.
    void answer(const std::string& word) {
        int fd = -1;
        ASSERT_TRUE(wait_until([&] {
            fd = ::open((dir_ / "answer").c_str(), O_WRONLY | O_NONBLOCK);
            return fd >= 0;
        }));
        const std::string line = word + "\n";
        // The reply is sent as one newline-terminated line.
        EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    }
    // True when the stand-in's process no longer exists (it was ended and reaped).
    bool process_gone() {
        const std::string pid = read_file(dir_ / "pid");
        // Signal 0 only probes for the process. ESRCH means it no longer exists, which also
        // requires it to have been reaped, since a zombie still answers. An empty pid file counts
        // as not gone.
        return !pid.empty() && ::kill(std::stoi(pid), 0) != 0 && errno == ESRCH;
    }

    agente::testing::TempDir dir_{"agente-dialogs"};
    agente::ui::DialogSettings settings_;
    const agente::ui::Confirmation confirmation_{"Título", "linha 1\nlinha 2: 100%", "_Sim", "_Não",
                                                 "_Cancelar"};
};

TEST_F(Dialogs, ConfirmEndsAsTheUserAnswers) {
    struct Case {
        std::string word;
        Answer answer;
    };
    // "vanish" and "error" both end as unavailable, unlike "cancel", which ends as dismissed.
    for (const Case& c : {Case{"ok", Answer::accepted}, Case{"notok", Answer::refused},
                          Case{"cancel", Answer::dismissed}, Case{"vanish", Answer::unavailable},
                          Case{"error", Answer::unavailable}}) {
        // Removing "told" ensures each case checks only the commands of its own dialog.
        fs::remove(dir_ / "told");
        // confirm blocks until the dialog ends, so it runs on another thread while this thread
        // answers.
        auto shown = std::async(std::launch::async,
                                [&] { return agente::ui::confirm(settings_, confirmation_); });
        answer(c.word);
        EXPECT_EQ(shown.get(), c.answer) << c.word;
        EXPECT_TRUE(process_gone()) << c.word;
        // The description is percent-escaped: the newline becomes %0a and "%" becomes %25, so
        // "100%" is sent as "100%25".
        EXPECT_EQ(read_file(dir_ / "told"),
                  "SETTITLE Título\nSETDESC linha 1%0alinha 2: 100%25\nSETOK _Sim\nSETNOTOK _Não\n"
                  "SETCANCEL _Cancelar\nCONFIRM\n")
            << c.word;
    }
}

TEST_F(Dialogs, UnansweredDialogIsClosedAtTheTimeout) {
    // Nothing answers within 300 ms, and a timeout counts as dismissed, not unavailable.
    settings_.timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(agente::ui::confirm(settings_, confirmation_), Answer::dismissed);
    EXPECT_TRUE(process_gone());
    EXPECT_EQ(agente::ui::ask_pin(settings_, {"T", "D", "PIN:"}).answer, Answer::dismissed);
    EXPECT_TRUE(process_gone());
}

TEST_F(Dialogs, PinComesFromTheDataLines) {
    auto asked = std::async(std::launch::async, [&] {
        return agente::ui::ask_pin(settings_, {"Token", "Cartão de FULANO", "PIN:"});
    });
    // The data line decodes %25 to "%", so the PIN is "12%34 x", keeping its inner space.
    answer("pin:12%2534 x");
    auto typed = asked.get();
    EXPECT_EQ(typed.answer, Answer::accepted);
    EXPECT_EQ(typed.pin.view(), "12%34 x");
    EXPECT_EQ(read_file(dir_ / "told"),
              "SETTITLE Token\nSETDESC Cartão de FULANO\nSETPROMPT PIN:\nGETPIN\n");

    auto cancelled = std::async(std::launch::async, [&] {
        return agente::ui::ask_pin(settings_, {"Token", "Cartão", "PIN:"});
    });
    answer("cancel");
    auto none = cancelled.get();
    EXPECT_EQ(none.answer, Answer::dismissed);
    // A cancelled PIN dialog returns an empty PIN.
    EXPECT_EQ(none.pin.size(), 0u);
}

TEST_F(Dialogs, MissingProgramShowsNothing) {
    settings_.program = (dir_ / "nao-existe").string();
    // A program that does not exist shows nothing and reports unavailable. find_dialog_program
    // returns nothing for a missing path and the path itself for an existing one.
    EXPECT_EQ(agente::ui::confirm(settings_, confirmation_), Answer::unavailable);
    EXPECT_FALSE(agente::ui::find_dialog_program((dir_ / "nao-existe").string()));
    EXPECT_EQ(agente::ui::find_dialog_program((dir_ / "pinentry").string()),
              (dir_ / "pinentry").string());
}

}  // namespace
