/*
 * Makes the two tiles on either side of a seam share one border line. blend_seam_pixel averages a
 * pair of packed pixels, weighting each by its alpha. The east and south seam functions write that
 * blend into both tiles' views and copy it into the corner pixels of the crossing lines.
 * blend_row_seams walks one tile row through a callback that yields the edge views for a list
 * position.
 */
#include "tiler/seam_blend.h"

#include <algorithm>

namespace quorvelin {

std::uint32_t blend_seam_pixel(std::uint32_t p, std::uint32_t q) {
    const std::uint32_t ap = p >> 24;
    const std::uint32_t aq = q >> 24;
    // A fully transparent side yields the other pixel unchanged.
    if (ap == 0) return q;
    if (aq == 0) return p;
    const std::uint32_t sum = ap + aq;
    // The mean alpha rounds up, and each channel is weighted by its pixel's alpha: ap=100 and
    // aq=51 give alpha 76, and channels 200 and 50 give (20000+2550)/151 = 149.
    std::uint32_t out = ((sum + 1) / 2) << 24;
    for (int shift = 0; shift < 24; shift += 8) {
        const std::uint32_t cp = (p >> shift) & 0xFF;
        const std::uint32_t cq = (q >> shift) & 0xFF;
        out |= std::min<std::uint32_t>((cp * ap + cq * aq) / sum, 255) << shift;
    }
    return out;
}

void blend_east_seam(TileEdges& west, TileEdges& east, std::uint32_t t) {
    for (std::uint32_t i = 0; i < t; ++i) {
        const std::uint32_t c = blend_seam_pixel(west.right[i], east.left[i]);
        west.right[i] = c;
        east.left[i] = c;
    }
    // The ends of the blended column are also the ends of the top and bottom rows, so copying them
    // keeps the corners equal in both views.
    west.top[t - 1] = west.right[0];
    west.bottom[t - 1] = west.right[t - 1];
    east.top[0] = east.left[0];
    east.bottom[0] = east.left[t - 1];
}

void blend_south_seam(TileEdges& north, TileEdges& south, std::uint32_t t) {
    for (std::uint32_t i = 0; i < t; ++i) {
        const std::uint32_t c = blend_seam_pixel(north.bottom[i], south.top[i]);
        north.bottom[i] = c;
        south.top[i] = c;
    }
    // Same corner rule as the east seam, here for the left and right columns.
    north.left[t - 1] = north.bottom[0];
    north.right[t - 1] = north.bottom[t - 1];
    south.left[0] = south.top[0];
    south.right[0] = south.top[t - 1];
}

void blend_row_seams(const TileLevel& level, std::uint32_t t, std::uint32_t y,
                     const std::function<bool(std::uint64_t index, TileEdges& edges)>& edges_of) {
    if (level.count == 0 || y < level.y_first || y > level.y_last) return;
    const std::uint64_t rows = level.rows();
    const std::uint64_t row = y - level.y_first;
    TileEdges here, east, north;
    for (std::uint64_t column = 0; column < level.columns(); ++column) {
        // The list is column-major, so index - 1 is the tile to the north and index + rows is the
        // tile to the east.
        const std::uint64_t index = column * rows + row;
        const bool kept = edges_of(index, here);
        if (row > 0 && kept && edges_of(index - 1, north)) blend_south_seam(north, here, t);
        if (kept && column + 1 < level.columns() && edges_of(index + rows, east)) blend_east_seam(here, east, t);
    }
}

}  // namespace quorvelin
