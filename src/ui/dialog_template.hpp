#pragma once

// An in-memory dialog template for DialogBoxIndirectParamW: the dialog's frame and its controls,
// written in the binary layout the dialog manager reads (no resource file, nothing to install).
// Positions and sizes are in dialog units, which scale with the dialog's font.
#include <string_view>
#include <vector>

#include "platform/windows.hpp"

namespace agente::ui {

class DialogTemplate {
  public:
    // The frame: `style` takes DS_SETFONT, which this adds with the shell's dialog font.
    DialogTemplate(DWORD style, DWORD extended_style, std::wstring_view title, short width,
                   short height);

    // The predefined window classes a dialog item may name by number.
    enum class Kind : WORD { button = 0x0080, edit = 0x0081, label = 0x0082 };
    struct Item {
        Kind kind;
        WORD id;
        DWORD style;  // WS_CHILD | WS_VISIBLE are added
        short x, y, width, height;
        std::wstring_view text;
    };
    void add(const Item& item);

    // The template, valid while this object lives and is not changed.
    const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

  private:
    void put(WORD word) { words_.push_back(word); }
    void put_double(DWORD value);
    void put_text(std::wstring_view text);
    void align_to_double();

    // WORDs: the layout's unit; a DWORD boundary is an even index, since the vector's storage is
    // aligned at least to a DWORD.
    std::vector<WORD> words_;
    std::size_t count_index_ = 0;  // where the item count lives
};

}  // namespace agente::ui
