#pragma once
// Seam blending: along every edge shared by two kept tiles of a level, both border lines are
// replaced by an alpha-weighted blend of the two, so that both tiles hold the same pixels.

#include <cstdint>
#include <functional>

#include "tiler/tile_edges.h"
#include "tiler/tile_plan.h"

namespace quorvelin {

// blend(p, q) of a western/northern pixel p and an eastern/southern pixel q (packed).
std::uint32_t blend_seam_pixel(std::uint32_t p, std::uint32_t q);

// West tile's right column against east tile's left column.
void blend_east_seam(TileEdges& west, TileEdges& east, std::uint32_t tile_size);
// North tile's bottom row against south tile's top row.
void blend_south_seam(TileEdges& north, TileEdges& south, std::uint32_t tile_size);

// Blends the seams that tile row `y` of a level brings, once that row's border lines are
// known: for the level's first row its east seams; for a later row, column by column from
// west to east, the south seam of (x, y - 1) and then the east seam of (x, y). Called for
// every row in order, this gives the pixels of visiting the whole level's kept tiles in its
// x-major list order (for each tile first its east seam, then its south seam, each seam once):
// the steps that could see each other's pixels run in that order. After the call for row y,
// every tile of row y - 1 holds its final border (and those of the last row after its own
// call). `edges_of(index)` sets `edges` to the views of the tile at that list position, or
// returns false when the tile was dropped.
void blend_row_seams(const TileLevel& level, std::uint32_t tile_size, std::uint32_t y,
                     const std::function<bool(std::uint64_t index, TileEdges& edges)>& edges_of);

}  // namespace quorvelin
