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

// Blends every seam of a level, visiting its kept tiles in the level's x-major list order:
// for each tile first its east seam, then its south seam, each seam once. `edges_of(index)`
// sets `edges` to the views of the tile at that list position, or returns false when the
// tile was dropped.
void blend_level_seams(const TileLevel& level, std::uint32_t tile_size,
                       const std::function<bool(std::uint64_t index, TileEdges& edges)>& edges_of);

}  // namespace quorvelin
