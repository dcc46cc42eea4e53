#pragma once
// The four border lines of one tile: all that seam blending touches. Corner pixels belong to
// a row and a column at once and are kept equal in both.

#include <cstdint>

namespace quorvelin {

// Views into storage of 4*T packed pixels (see load_pixel): top row, bottom row, left
// column and right column, each T long, index 0 at the west or north end.
struct TileEdges {
    std::uint32_t* top = nullptr;
    std::uint32_t* bottom = nullptr;
    std::uint32_t* left = nullptr;
    std::uint32_t* right = nullptr;

    static TileEdges over(std::uint32_t* storage, std::uint32_t tile_size) {
        return {storage, storage + tile_size, storage + 2 * tile_size, storage + 3 * tile_size};
    }
};

// Reads the border of a full tile into `edges`.
void read_edges(const std::uint8_t* tile, std::uint32_t tile_size, TileEdges& edges);
// Writes `edges` over the border of a full tile.
void write_edges(const TileEdges& edges, std::uint32_t tile_size, std::uint8_t* tile);

}  // namespace quorvelin
