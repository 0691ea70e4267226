#pragma once

#include <string>
#include <utility>
#include <vector>

#include "assinatura/stamp/stamp_placement.hpp"
#include "utils/result.hpp"

namespace agente {

// A visible stamp: where it goes and its lines of text (UTF-8, top to bottom).
struct Stamp {
    StampPlacement placement;
    std::vector<std::string> lines;
};

// How many objects a stamp adds: its appearance, the font, its descriptor, its file and the map
// from its codes to Unicode.
inline constexpr int STAMP_OBJECT_COUNT = 5;

struct StampObjects {
    std::vector<std::pair<int, std::string>> bodies;  // numbered `first` and up, each written whole
    // The widget's entries that show the stamp: its Rect, Print flag and normal appearance.
    std::string widget_entries;
};

// The stamp's objects, numbered from `first`: a form XObject that draws a thin border and the
// lines, each shrunk to fit the box's width, in a subset of the stamp font embedded as a simple
// TrueType font (WinAnsi codes, a character WinAnsi lacks drawn as '?').
Result<StampObjects> stamp_objects(const Stamp& stamp, int first);

}  // namespace agente
