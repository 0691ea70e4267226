// The dialogs on Windows: native dialogs the agent creates in the user's session from an in-memory
// template, each modal on the calling thread (a blocking job's, never an HTTP worker's), which runs
// the dialog's message loop until the user answers or the time runs out. A background process
// cannot take the foreground, so the dialog stays on top of other windows and flashes in the
// taskbar.
#include <algorithm>

#include "platform/windows.hpp"
#include "ui/dialog_template.hpp"
#include "ui/dialogs.hpp"
#include "utils/wide_text.hpp"

namespace agente::ui {
namespace {

// Control identifiers: Enter sends the default button's, Escape and the close box IDCANCEL.
constexpr WORD ACCEPT_ID = IDOK;
constexpr WORD REFUSE_ID = 0x101;
constexpr WORD DISMISS_ID = IDCANCEL;
constexpr WORD PIN_ID = 0x102;

constexpr UINT_PTR TIMEOUT_TIMER = 1;
constexpr UINT SHOWN_MESSAGE = WM_APP + 1;  // posted once the dialog is on screen

// The longest PIN the edit takes: far beyond any token's, short of any harm.
constexpr WPARAM PIN_LIMIT = 256;

// Layout, in dialog units (a quarter of the font's average character width, an eighth of its
// height): one column of text over a row of buttons at the bottom right.
constexpr short WIDTH = 300;
constexpr short MARGIN = 7;
constexpr short TEXT_WIDTH = WIDTH - 2 * MARGIN;
constexpr short LINE_HEIGHT = 8;
constexpr short BUTTON_WIDTH = 56;
constexpr short BUTTON_HEIGHT = 14;
constexpr short GAP = 4;
constexpr short PROMPT_WIDTH = 40;
constexpr short EDIT_HEIGHT = 12;

// Lines the wrapped description takes: a line holds about TEXT_WIDTH / 4 average characters; a
// fifth less leaves room for wide letters, and one line more for a word pushed to the next.
short description_height(std::wstring_view text) {
    constexpr std::size_t per_line = TEXT_WIDTH * 4 / 5 / 4;
    std::size_t lines = 1;
    while (true) {
        auto end = text.find(L'\n');
        auto paragraph = text.substr(0, end);
        lines += std::max<std::size_t>(1, (paragraph.size() + per_line - 1) / per_line);
        if (end == std::wstring_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return static_cast<short>(std::min<std::size_t>(lines, 60) * LINE_HEIGHT);
}

// A static control starts a new line at CR LF.
std::wstring dialog_text(std::string_view utf8) {
    std::wstring wide;
    for (wchar_t unit : wide_from_utf8(utf8)) {
        if (unit == L'\n') wide += L'\r';
        wide += unit;
    }
    return wide;
}

// A button label: the underscore that marks the access key (pinentry's convention, "__" for a
// plain underscore) becomes Windows' ampersand, and a plain ampersand is doubled.
std::wstring button_label(std::string_view utf8) {
    std::wstring label;
    const std::wstring wide = wide_from_utf8(utf8);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] == L'&')
            label += L"&&";
        else if (wide[i] == L'_' && i + 1 < wide.size() && wide[i + 1] == L'_')
            label += wide[++i];
        else if (wide[i] == L'_')
            label += L'&';
        else
            label += wide[i];
    }
    return label;
}

// What a dialog needs while it runs, reached from its window.
struct DialogRun {
    UINT timeout_ms;
    bool asks_pin;
    SecretText pin;
};

// The edit's text as UTF-8, every intermediate copy wiped.
SecretText read_secret(HWND edit) {
    const int length = GetWindowTextLengthW(edit);
    std::vector<wchar_t> wide(static_cast<std::size_t>(length) + 1);
    const int read = GetWindowTextW(edit, wide.data(), length + 1);
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), read, nullptr, 0, nullptr, nullptr);
    std::vector<char> utf8(static_cast<std::size_t>(std::max(size, 0)));
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), read, utf8.data(), size, nullptr, nullptr);
    SecretText secret(std::string_view(utf8.data(), utf8.size()));
    SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    SecureZeroMemory(utf8.data(), utf8.size());
    return secret;
}

// Overwrites the edit's text in place before emptying it, so its freed buffer holds no PIN.
void clear_secret(HWND edit) {
    const int length = GetWindowTextLengthW(edit);
    if (length <= 0) return;
    const std::wstring filler(static_cast<std::size_t>(length), L'*');
    SetWindowTextW(edit, filler.c_str());
    SetWindowTextW(edit, L"");
}

void finish(HWND dialog, DialogRun& run, Answer answer) {
    KillTimer(dialog, TIMEOUT_TIMER);
    if (run.asks_pin) {
        HWND edit = GetDlgItem(dialog, PIN_ID);
        if (answer == Answer::accepted) run.pin = read_secret(edit);
        clear_secret(edit);
    }
    EndDialog(dialog, static_cast<INT_PTR>(answer) + 1);
}

// On top of every window, and flashing in the taskbar until the user comes to it: Windows keeps
// the foreground from a background process, so the user may not see the dialog otherwise.
void bring_to_attention(HWND dialog) {
    SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetForegroundWindow(dialog);
    FLASHWINFO flash{};
    flash.cbSize = sizeof flash;
    flash.hwnd = dialog;
    flash.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    FlashWindowEx(&flash);
}

INT_PTR CALLBACK dialog_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lparam);
        auto& run = *reinterpret_cast<DialogRun*>(lparam);
        SetTimer(dialog, TIMEOUT_TIMER, run.timeout_ms, nullptr);
        PostMessageW(dialog, SHOWN_MESSAGE, 0, 0);
        // The PIN dialog starts in its edit; the site dialog on the button that decides nothing.
        if (run.asks_pin)
            SendDlgItemMessageW(dialog, PIN_ID, EM_LIMITTEXT, PIN_LIMIT, 0);
        else
            SendMessageW(dialog, DM_SETDEFID, DISMISS_ID, 0);
        SetFocus(GetDlgItem(dialog, run.asks_pin ? PIN_ID : DISMISS_ID));
        return FALSE;  // the focus is set
    }
    auto* run = reinterpret_cast<DialogRun*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!run) return FALSE;
    switch (message) {
        case SHOWN_MESSAGE:
            bring_to_attention(dialog);
            return TRUE;
        case WM_TIMER:
            if (wparam != TIMEOUT_TIMER) return FALSE;
            finish(dialog, *run, Answer::dismissed);
            return TRUE;
        case WM_COMMAND:
            switch (LOWORD(wparam)) {
                case ACCEPT_ID:
                    finish(dialog, *run, Answer::accepted);
                    return TRUE;
                case REFUSE_ID:
                    if (run->asks_pin) return FALSE;
                    finish(dialog, *run, Answer::refused);
                    return TRUE;
                case DISMISS_ID:
                    finish(dialog, *run, Answer::dismissed);
                    return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

// The frame and the description shared by both dialogs; `below` is where the next control goes.
struct Frame {
    DialogTemplate dialog;
    short below;
};

constexpr DWORD FRAME_STYLE =
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFOREGROUND;
constexpr DWORD FRAME_EXTENDED_STYLE = WS_EX_TOPMOST | WS_EX_APPWINDOW;

// `body` is the height of what goes between the description and the buttons.
Frame frame(std::string_view title, const std::wstring& description, short body) {
    const short text_height = description_height(description);
    const short height =
        static_cast<short>(MARGIN + text_height + body + GAP + BUTTON_HEIGHT + MARGIN);
    Frame f{DialogTemplate(FRAME_STYLE, FRAME_EXTENDED_STYLE, wide_from_utf8(title), WIDTH, height),
            static_cast<short>(MARGIN + text_height)};
    // SS_NOPREFIX: an ampersand in an origin is shown, never taken as an access key;
    // SS_EDITCONTROL: a word longer than the line (a long host name) is broken, never cut off.
    f.dialog.add({DialogTemplate::Kind::label, 0xFFFF, SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL,
                  MARGIN, MARGIN, TEXT_WIDTH, text_height, description});
    return f;
}

// Buttons in one row at the bottom right, left to right in the order given (the tab order too).
void add_buttons(Frame& f, std::initializer_list<std::pair<WORD, const std::wstring*>> buttons,
                 WORD default_id) {
    const auto count = static_cast<short>(buttons.size());
    short x = static_cast<short>(WIDTH - MARGIN - count * BUTTON_WIDTH - (count - 1) * GAP);
    const short y = static_cast<short>(f.below + GAP);
    for (const auto& [id, label] : buttons) {
        const DWORD style = WS_TABSTOP | (id == default_id ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        f.dialog.add(
            {DialogTemplate::Kind::button, id, style, x, y, BUTTON_WIDTH, BUTTON_HEIGHT, *label});
        x = static_cast<short>(x + BUTTON_WIDTH + GAP);
    }
}

Answer run_dialog(const DialogTemplate& dialog, DialogRun& run) {
    const INT_PTR ended = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), dialog.get(), nullptr,
                                                  dialog_procedure, reinterpret_cast<LPARAM>(&run));
    switch (ended) {
        case static_cast<INT_PTR>(Answer::accepted) + 1:
            return Answer::accepted;
        case static_cast<INT_PTR>(Answer::refused) + 1:
            return Answer::refused;
        case static_cast<INT_PTR>(Answer::dismissed) + 1:
            return Answer::dismissed;
        default:
            return Answer::unavailable;  // the dialog could not be created
    }
}

UINT timer_milliseconds(std::chrono::milliseconds timeout) {
    return static_cast<UINT>(std::clamp<long long>(timeout.count(), 1, USER_TIMER_MAXIMUM));
}

}  // namespace

Answer confirm(const DialogSettings& settings, const Confirmation& confirmation) {
    const std::wstring description = dialog_text(confirmation.description);
    const std::wstring accept = button_label(confirmation.accept_label);
    const std::wstring refuse = button_label(confirmation.refuse_label);
    const std::wstring dismiss = button_label(confirmation.dismiss_label);
    Frame f = frame(confirmation.title, description, 0);
    // Rightmost the button that decides nothing, the default one: Enter alone decides nothing.
    add_buttons(f, {{ACCEPT_ID, &accept}, {REFUSE_ID, &refuse}, {DISMISS_ID, &dismiss}},
                DISMISS_ID);
    DialogRun run{timer_milliseconds(settings.timeout), false, {}};
    return run_dialog(f.dialog, run);
}

PinAnswer ask_pin(const DialogSettings& settings, const PinQuestion& question) {
    const std::wstring description = dialog_text(question.description);
    const std::wstring prompt = wide_from_utf8(question.prompt);
    const std::wstring ok = L"OK";
    const std::wstring cancel = L"Cancelar";
    Frame f = frame(question.title, description, static_cast<short>(GAP + EDIT_HEIGHT));
    const short row = static_cast<short>(f.below + GAP);
    f.dialog.add({DialogTemplate::Kind::label, 0xFFFF, SS_LEFT | SS_NOPREFIX, MARGIN,
                  static_cast<short>(row + 2), PROMPT_WIDTH, LINE_HEIGHT, prompt});
    f.dialog.add({DialogTemplate::Kind::edit, PIN_ID,
                  WS_BORDER | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL,
                  static_cast<short>(MARGIN + PROMPT_WIDTH + GAP), row,
                  static_cast<short>(TEXT_WIDTH - PROMPT_WIDTH - GAP), EDIT_HEIGHT, L""});
    f.below = static_cast<short>(row + EDIT_HEIGHT);
    add_buttons(f, {{ACCEPT_ID, &ok}, {DISMISS_ID, &cancel}}, ACCEPT_ID);

    DialogRun run{timer_milliseconds(settings.timeout), true, {}};
    PinAnswer result;
    result.answer = run_dialog(f.dialog, run);
    if (result.answer == Answer::accepted) result.pin = std::move(run.pin);
    return result;
}

// No program to find: the dialogs are the system's. The name stands in the start line.
std::optional<std::string> find_dialog_program(std::string_view) {
    return std::string("janelas do Windows");
}

// Dialogs reach the user only from a process of the interactive window station (a service's
// station is invisible: its windows would wait, unseen, until they time out).
bool display_available() {
    USEROBJECTFLAGS flags{};
    HWINSTA station = GetProcessWindowStation();
    return station &&
           GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
           (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace agente::ui
