#pragma once

#include <array>
#include <optional>

namespace agente {

// What a request asks of the visible signature stamp, as read from the wire: the page (1-based,
// negative counts from the end) and the box (x, y, width, height, in points from the lower-left
// corner of the page as shown), when given. A member of a shape no stamp has is kept as
// `well_formed` false, refused by the signing run before anything else.
struct StampRequest {
    long long page = -1;
    std::optional<std::array<double, 4>> box;
    bool well_formed = true;
};

}  // namespace agente
