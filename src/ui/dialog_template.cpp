#include "ui/dialog_template.hpp"

namespace agente::ui {
namespace {

// The font every dialog of the system shell uses ("MS Shell Dlg 2" maps to the system's own).
constexpr std::wstring_view FONT_NAME = L"MS Shell Dlg 2";
constexpr WORD FONT_POINTS = 9;

}  // namespace

DialogTemplate::DialogTemplate(DWORD style, DWORD extended_style, std::wstring_view title,
                               short width, short height) {
    put_double(style | DS_SETFONT);  // the font below
    put_double(extended_style);
    count_index_ = words_.size();
    put(0);  // controls, counted by add()
    put(0);  // x, y: DS_CENTER places the dialog
    put(0);
    put(static_cast<WORD>(width));
    put(static_cast<WORD>(height));
    put(0);  // no menu
    put(0);  // the dialog's own window class
    put_text(title);
    put(FONT_POINTS);
    put_text(FONT_NAME);
}

void DialogTemplate::add(const Item& item) {
    align_to_double();
    put_double(item.style | WS_CHILD | WS_VISIBLE);
    put_double(0);
    put(static_cast<WORD>(item.x));
    put(static_cast<WORD>(item.y));
    put(static_cast<WORD>(item.width));
    put(static_cast<WORD>(item.height));
    put(item.id);
    put(0xFFFF);  // a predefined class, by number
    put(static_cast<WORD>(item.kind));
    put_text(item.text);
    put(0);  // no creation data
    ++words_[count_index_];
}

void DialogTemplate::put_double(DWORD value) {
    put(static_cast<WORD>(value & 0xFFFF));
    put(static_cast<WORD>(value >> 16));
}

void DialogTemplate::put_text(std::wstring_view text) {
    for (wchar_t unit : text) put(static_cast<WORD>(unit));
    put(0);
}

void DialogTemplate::align_to_double() {
    if (words_.size() % 2 != 0) put(0);
}

}  // namespace agente::ui
