// Shows one of the agent's dialogs, as the agent does, and prints how it ended:
//   dialog_tool confirm TIMEOUT-MS TITLE DESCRIPTION ACCEPT REFUSE DISMISS
//   dialog_tool pin TIMEOUT-MS TITLE DESCRIPTION PROMPT
// prints "accepted", "refused", "dismissed" or "unavailable"; the PIN dialog, when accepted, the
// PIN after it between brackets, so a test can compare what was typed with what the caller got.
// A line feed in an argument is written "\n" (a Windows command line keeps none).
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "ui/dialogs.hpp"
#include "utils/wide_text.hpp"

namespace {

std::string argument(const wchar_t* wide) {
    const std::string written = agente::utf8_from_wide(wide);
    std::string text;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '\\' && i + 1 < written.size() && written[i + 1] == 'n') {
            text += '\n';
            ++i;
        } else {
            text += written[i];
        }
    }
    return text;
}

const char* name_of(agente::ui::Answer answer) {
    switch (answer) {
        case agente::ui::Answer::accepted:
            return "accepted";
        case agente::ui::Answer::refused:
            return "refused";
        case agente::ui::Answer::dismissed:
            return "dismissed";
        case agente::ui::Answer::unavailable:
            break;
    }
    return "unavailable";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    const std::wstring command = argc > 1 ? argv[1] : L"";
    agente::ui::DialogSettings settings;
    if (argc > 2) settings.timeout = std::chrono::milliseconds(std::wcstol(argv[2], nullptr, 10));
    if (command == L"confirm" && argc == 8) {
        agente::ui::Confirmation confirmation{argument(argv[3]), argument(argv[4]),
                                              argument(argv[5]), argument(argv[6]),
                                              argument(argv[7])};
        std::printf("%s\n", name_of(agente::ui::confirm(settings, confirmation)));
        return 0;
    }
    if (command == L"pin" && argc == 6) {
        agente::ui::PinQuestion question{argument(argv[3]), argument(argv[4]), argument(argv[5])};
        auto answer = agente::ui::ask_pin(settings, question);
        std::printf("%s", name_of(answer.answer));
        if (answer.answer == agente::ui::Answer::accepted)
            std::printf(" [%.*s]", static_cast<int>(answer.pin.size()), answer.pin.view().data());
        std::printf("\n");
        return 0;
    }
    std::fprintf(stderr,
                 "usage: dialog_tool confirm TIMEOUT-MS TITLE DESCRIPTION ACCEPT REFUSE DISMISS\n"
                 "       dialog_tool pin TIMEOUT-MS TITLE DESCRIPTION PROMPT\n");
    return 2;
}
