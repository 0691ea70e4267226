#pragma once

#include <array>

#include <qpdf/QPDF.hh>

#include "utils/result.hpp"
#include "utils/stamp_request.hpp"

namespace agente {

// Where a stamp goes: its page, its box there as a widget's Rect (the page's own coordinates),
// the box's size as shown and the page's rotation, which the appearance undoes so that its text
// reads upright on the page as shown.
struct StampPlacement {
    QPDFObjectHandle page;
    std::array<double, 4> rect{};  // lower-left x, y, upper-right x, y
    double width = 0;
    double height = 0;
    int rotation = 0;  // 0, 90, 180 or 270, clockwise as shown
};

// The default box: 180 x 60 points, 36 points from the bottom-right corner of the page as shown
// (less on the right of a page narrower than 252 points), and this far above each earlier
// signature box it would overlap.
inline constexpr double DEFAULT_STAMP_WIDTH = 180;
inline constexpr double DEFAULT_STAMP_HEIGHT = 60;
inline constexpr double DEFAULT_STAMP_MARGIN = 36;
inline constexpr double STAMP_GAP = 6;

// Finds the page and box `request` asks for; refuses a request no stamp has ("Carimbo
// inválido"), a page the document lacks ("Página do carimbo inexistente: N") and a box of no
// size or not wholly on the page as shown, crop box and rotation applied ("Posição do carimbo fora
// da página"). Reads the page tree, and the widgets of the chosen page when the box is the
// default one; changes nothing.
Result<StampPlacement> place_stamp(QPDF& document, const StampRequest& request);

}  // namespace agente
