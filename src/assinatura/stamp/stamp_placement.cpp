#include "assinatura/stamp/stamp_placement.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace agente {
namespace {

constexpr std::string_view INVALID_STAMP = "Carimbo inválido";
constexpr std::string_view OUTSIDE_PAGE = "Posição do carimbo fora da página";
// Room for rounding in the page's own numbers when a box touches the page's edge.
constexpr double EDGE_TOLERANCE = 1e-6;

struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
    bool overlaps(const Box& other) const {
        return x0 < other.x1 && other.x0 < x1 && y0 < other.y1 && other.y0 < y1;
    }
};

// A rectangle array read in either corner order; nothing when it is not four numbers.
std::optional<Box> read_box(QPDFObjectHandle array) {
    if (!array.isArray() || array.getArrayNItems() != 4) return std::nullopt;
    double v[4];
    for (int i = 0; i < 4; ++i) {
        QPDFObjectHandle item = array.getArrayItem(i);
        if (!item.isNumber()) return std::nullopt;
        v[i] = item.getNumericValue();
    }
    return Box{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]),
               std::max(v[1], v[3])};
}

// A page with the attributes it inherits from the nodes above it.
struct PageView {
    QPDFObjectHandle page;
    QPDFObjectHandle media_box, crop_box, rotate;
};

QPDFObjectHandle own_or(QPDFObjectHandle node, const char* key, QPDFObjectHandle inherited) {
    QPDFObjectHandle value = node.getKey(key);
    return value.isNull() ? inherited : value;
}

// Every page in document order; a node seen before is not walked again.
std::vector<PageView> all_pages(QPDF& document) {
    std::vector<PageView> pages;
    QPDFObjectHandle root = document.getTrailer().getKey("/Root");
    if (!root.isDictionary()) return pages;
    std::vector<PageView> pending{{root.getKey("/Pages"), {}, {}, {}}};
    std::set<QPDFObjGen> seen;
    while (!pending.empty()) {
        PageView view = pending.back();
        pending.pop_back();
        QPDFObjectHandle node = view.page;
        if (!node.isDictionary()) continue;
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
        PageView here{node, own_or(node, "/MediaBox", view.media_box),
                      own_or(node, "/CropBox", view.crop_box),
                      own_or(node, "/Rotate", view.rotate)};
        QPDFObjectHandle kids = node.getKey("/Kids");
        if (kids.isArray()) {
            std::vector<QPDFObjectHandle> items = kids.getArrayAsVector();
            for (auto kid = items.rbegin(); kid != items.rend(); ++kid)
                pending.push_back({*kid, here.media_box, here.crop_box, here.rotate});
        } else if (node.getKey("/Type").isNameAndEquals("/Page") && node.isIndirect()) {
            pages.push_back(here);
        }
    }
    return pages;
}

// The page as shown: its crop box (the media box, US Letter when neither reads) and its rotation
// as a quarter turn.
struct ShownPage {
    Box crop;
    int rotation = 0;
    bool sideways() const { return rotation == 90 || rotation == 270; }
    double width() const { return sideways() ? crop.height() : crop.width(); }
    double height() const { return sideways() ? crop.width() : crop.height(); }

    // A box as shown, from the page's own coordinates, and back.
    Box shown(const Box& b) const { return map(b, true); }
    Box own(const Box& b) const { return map(b, false); }

  private:
    Box map(const Box& b, bool to_shown) const {
        auto point = [&](double x, double y) -> std::pair<double, double> {
            const double w = crop.width(), h = crop.height();
            if (to_shown) {
                x -= crop.x0, y -= crop.y0;
                switch (rotation) {
                    case 90:
                        return {y, w - x};
                    case 180:
                        return {w - x, h - y};
                    case 270:
                        return {h - y, x};
                    default:
                        return {x, y};
                }
            }
            std::pair<double, double> p;
            switch (rotation) {
                case 90:
                    p = {w - y, x};
                    break;
                case 180:
                    p = {w - x, h - y};
                    break;
                case 270:
                    p = {y, h - x};
                    break;
                default:
                    p = {x, y};
            }
            return {p.first + crop.x0, p.second + crop.y0};
        };
        const auto [ax, ay] = point(b.x0, b.y0);
        const auto [bx, by] = point(b.x1, b.y1);
        return {std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
    }
};

ShownPage shown_page(PageView view) {
    ShownPage page;
    const auto media = read_box(view.media_box);
    const auto crop = read_box(view.crop_box);
    page.crop = crop ? *crop : media ? *media : Box{0, 0, 612, 792};
    if (crop && media) {  // a crop box reaches no further than the media box
        page.crop = {std::max(crop->x0, media->x0), std::max(crop->y0, media->y0),
                     std::min(crop->x1, media->x1), std::min(crop->y1, media->y1)};
        if (page.crop.width() <= 0 || page.crop.height() <= 0) page.crop = *media;
    }
    if (view.rotate.isInteger()) {
        const long long turns = view.rotate.getIntValue() / 90 % 4;
        page.rotation = static_cast<int>((turns + 4) % 4 * 90);
    }
    return page;
}

// Whether a widget is a signature field's: FT Sig on it or on its parent.
bool is_signature_widget(QPDFObjectHandle annotation) {
    if (!annotation.isDictionary() || !annotation.getKey("/Subtype").isNameAndEquals("/Widget"))
        return false;
    return annotation.getKey("/FT").isNameAndEquals("/Sig") ||
           annotation.getKey("/Parent").getKey("/FT").isNameAndEquals("/Sig");
}

// The boxes, as shown, of the page's signature widgets that have a size.
std::vector<Box> earlier_stamps(PageView view, const ShownPage& page) {
    std::vector<Box> boxes;
    QPDFObjectHandle annots = view.page.getKey("/Annots");
    if (!annots.isArray()) return boxes;
    for (QPDFObjectHandle& annotation : annots.getArrayAsVector()) {
        if (!is_signature_widget(annotation)) continue;
        const auto rect = read_box(annotation.getKey("/Rect"));
        if (rect && rect->width() > 0 && rect->height() > 0) boxes.push_back(page.shown(*rect));
    }
    return boxes;
}

// The default box, moved up past each earlier stamp it would overlap.
Box default_box(const ShownPage& page, const std::vector<Box>& earlier) {
    // On a page too narrow for the margin, the box keeps to its left edge instead.
    const double x0 = std::max(0.0, page.width() - DEFAULT_STAMP_MARGIN - DEFAULT_STAMP_WIDTH);
    Box box{x0, DEFAULT_STAMP_MARGIN, x0 + DEFAULT_STAMP_WIDTH,
            DEFAULT_STAMP_MARGIN + DEFAULT_STAMP_HEIGHT};
    // Each move puts the box above one more earlier stamp, so this ends after as many moves.
    for (std::size_t moves = 0; moves <= earlier.size(); ++moves) {
        auto hit = std::find_if(earlier.begin(), earlier.end(),
                                [&](const Box& b) { return b.overlaps(box); });
        if (hit == earlier.end()) break;
        box.y0 = hit->y1 + STAMP_GAP;
        box.y1 = box.y0 + DEFAULT_STAMP_HEIGHT;
    }
    return box;
}

bool on_page(const Box& box, const ShownPage& page) {
    return box.width() > 0 && box.height() > 0 && box.x0 >= -EDGE_TOLERANCE &&
           box.y0 >= -EDGE_TOLERANCE && box.x1 <= page.width() + EDGE_TOLERANCE &&
           box.y1 <= page.height() + EDGE_TOLERANCE;
}

Result<StampPlacement> place(QPDF& document, const StampRequest& request) {
    if (!request.well_formed) return fail(std::string(INVALID_STAMP));
    const std::vector<PageView> pages = all_pages(document);
    const long long count = static_cast<long long>(pages.size());
    const long long index = request.page > 0 ? request.page - 1 : count + request.page;
    if (request.page == 0 || index < 0 || index >= count)
        return fail("Página do carimbo inexistente: " + std::to_string(request.page));
    const PageView& view = pages[static_cast<std::size_t>(index)];
    const ShownPage page = shown_page(view);

    Box box;
    if (request.box) {
        const auto& [x, y, w, h] = *request.box;
        box = {x, y, x + w, y + h};
    } else {
        box = default_box(page, earlier_stamps(view, page));
    }
    if (!on_page(box, page)) return fail(std::string(OUTSIDE_PAGE));
    const Box own = page.own(box);
    return StampPlacement{
        view.page, {own.x0, own.y0, own.x1, own.y1}, box.width(), box.height(), page.rotation};
}

}  // namespace

Result<StampPlacement> place_stamp(QPDF& document, const StampRequest& request) {
    try {
        return place(document, request);
    } catch (const std::exception& e) {
        // A page tree qpdf cannot read: no page can be found in it.
        return fail("Página do carimbo inexistente: " + std::to_string(request.page));
    }
}

}  // namespace agente
