/*
 * Copies a tile's four border lines between a full row-major RGBA tile of T x T pixels and the
 * TileEdges views, in both directions.
 */
#include "tiler/tile_edges.h"

#include "tiler/tile_pixels.h"

namespace quorvelin {

void read_edges(const std::uint8_t* tile, std::uint32_t t, TileEdges& edges) {
    const std::size_t stride = std::size_t{4} * t;
    const std::uint8_t* last_row = tile + stride * (t - 1);
    for (std::uint32_t i = 0; i < t; ++i) {
        edges.top[i] = load_pixel(tile + 4 * i);
        edges.bottom[i] = load_pixel(last_row + 4 * i);
        edges.left[i] = load_pixel(tile + stride * i);
        edges.right[i] = load_pixel(tile + stride * i + 4 * (t - 1));
    }
}

void write_edges(const TileEdges& edges, std::uint32_t t, std::uint8_t* tile) {
    const std::size_t stride = std::size_t{4} * t;
    std::uint8_t* last_row = tile + stride * (t - 1);
    for (std::uint32_t i = 0; i < t; ++i) {
        // Columns are written first and rows last, so at the four corners the top and bottom rows'
        // values are the ones left in the tile.
        store_pixel(tile + stride * i, edges.left[i]);
        store_pixel(tile + stride * i + 4 * (t - 1), edges.right[i]);
    }
    for (std::uint32_t i = 0; i < t; ++i) {
        store_pixel(tile + 4 * i, edges.top[i]);
        store_pixel(last_row + 4 * i, edges.bottom[i]);
    }
}

}  // namespace quorvelin
