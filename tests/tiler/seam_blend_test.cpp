/*
 * Checks the seam blend. blend_seam_pixel mixes two touching border pixels into one value, and
 * blend_row_seams blends one row of tiles with their kept east and south neighbours, using only
 * each tile's four stored border lines. The main test builds random levels with dropped tiles and
 * blends them row by row from those lines alone. It then compares each tile's lines with a
 * reference that blends whole tiles in x-major order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "tiler/seam_blend.h"
#include "tiler/tile_pixels.h"

namespace quorvelin {
namespace {

// Packs a pixel with red in the lowest byte and alpha in the top byte.
std::uint32_t px(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return r | (g << 8) | (b << 16) | (a << 24);
}

TEST(SeamBlend, PixelRule) {
    struct Case {
        std::uint32_t p, q, expected;
    };
    // Colour is the alpha-weighted mean and alpha the plain mean: 200 weighted 100 against 0
    // weighted 50 gives 20000/150 = 133, and alpha is (100+50)/2 = 75. A fully clear pixel leaves
    // the other unchanged, and when both are clear the second wins. Alpha 1.5 is expected as 2,
    // while red 127.5 in the first case is expected as 127.
    const Case cases[] = {
        {px(255, 0, 0, 255), px(0, 0, 255, 255), px(127, 0, 127, 255)},
        {px(200, 0, 0, 100), px(0, 0, 0, 50), px(133, 0, 0, 75)},
        {px(100, 100, 100, 200), px(0, 0, 0, 0), px(100, 100, 100, 200)},
        {px(0, 0, 0, 0), px(100, 100, 100, 200), px(100, 100, 100, 200)},
        {px(1, 2, 3, 0), px(4, 5, 6, 0), px(4, 5, 6, 0)},
        {px(10, 20, 30, 1), px(40, 50, 60, 2), px(30, 40, 50, 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(blend_seam_pixel(c.p, c.q), c.expected) << std::hex << c.p << " " << c.q;
}

// The blend over whole tiles, as the steps read: visit the kept tiles x-major; for each, its
// east seam then its south seam, copying the lines as they are at that moment.
using FullTiles = std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>>;
// Each seam pair is replaced on both sides by one blended value. A corner pixel lies on both the
// east and south seams, and earlier tiles have already changed a tile's west and north lines, so
// the visiting order decides the result.
void reference_blend(FullTiles& tiles, std::uint32_t t) {
    for (auto& [coord, tile] : tiles) {  // std::map order is x-major
        auto east = tiles.find({coord.first + 1, coord.second});
        if (east != tiles.end()) {
            for (std::uint32_t i = 0; i < t; ++i) {
                const std::uint32_t c = blend_seam_pixel(tile[i * t + t - 1], east->second[i * t]);
                tile[i * t + t - 1] = c;
                east->second[i * t] = c;
            }
        }
        auto south = tiles.find({coord.first, coord.second + 1});
        if (south != tiles.end()) {
            for (std::uint32_t i = 0; i < t; ++i) {
                const std::uint32_t c = blend_seam_pixel(tile[(t - 1) * t + i], south->second[i]);
                tile[(t - 1) * t + i] = c;
                south->second[i] = c;
            }
        }
    }
}

// Blends a level row by row, north to south, as the cut does while its rows come in.
void blend_rows(const TileLevel& level, std::uint32_t t,
                const std::function<bool(std::uint64_t index, TileEdges& edges)>& edges_of) {
    // Calls blend_row_seams once per tile row, from y_first through y_last inclusive.
    for (std::uint32_t y = level.y_first; y <= level.y_last; ++y) blend_row_seams(level, t, y, edges_of);
}

// Border lines alone, blended a row at a time, end as the whole tiles blended in the level's
// x-major order: for levels of several shapes, with dropped tiles here and there.
TEST(SeamBlend, RowsBlendedInTurnGiveTheWholeLevelResultInListOrder) {
    struct Shape {
        std::uint32_t columns, rows, t;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> dropped;  // (column, row)
    };
    const Shape shapes[] = {
        {3, 3, 4, {{1, 2}}},
        {5, 4, 3, {{0, 0}, {2, 1}, {3, 1}, {4, 3}}},
        {4, 4, 2, {}},
        {1, 5, 4, {{0, 2}}},
        {6, 1, 4, {{3, 0}}},
        {4, 3, 2, {{1, 0}, {2, 1}, {1, 2}}},  // tiles meeting only at corners
    };
    // A fixed linear congruential seed draws the same pixels on every run; about a quarter of them
    // get alpha zero to exercise the clear-pixel rule.
    std::uint32_t seed = 1;
    for (const Shape& shape : shapes) {
        const std::uint32_t t = shape.t;
        TileLevel level;
        level.zoom = 5;
        level.x_first = 10;
        level.x_last = 10 + shape.columns - 1;
        level.y_first = 20;
        level.y_last = 20 + shape.rows - 1;
        level.count = std::uint64_t{shape.columns} * shape.rows;
        FullTiles full;
        for (std::uint64_t i = 0; i < level.count; ++i) {
            const TileCoord c = level.at(i);
            bool drop = false;
            for (const auto& [dx, dy] : shape.dropped) drop = drop || (c.x == 10 + dx && c.y == 20 + dy);
            if (drop) continue;
            std::vector<std::uint32_t> tile(t * t);
            for (auto& v : tile) {
                seed = seed * 1103515245u + 12345u;
                const std::uint32_t a = (seed >> 8) % 4 == 0 ? 0 : (seed >> 16) & 255;
                v = ((seed >> 3) & 0xFFFFFF) | (a << 24);
            }
            full[{c.x, c.y}] = tile;
        }
        // Four border lines of t pixels per tile, indexed like the level; slots of dropped tiles
        // stay zeroed and unused.
        std::vector<std::vector<std::uint32_t>> edge_store(level.count, std::vector<std::uint32_t>(4 * t));
        std::vector<bool> kept(level.count);
        for (std::uint64_t i = 0; i < level.count; ++i) {
            const TileCoord c = level.at(i);
            auto it = full.find({c.x, c.y});
            kept[i] = it != full.end();
            if (!kept[i]) continue;
            std::vector<std::uint8_t> bytes(4 * t * t);
            for (std::uint32_t k = 0; k < t * t; ++k) store_pixel(&bytes[4 * k], it->second[k]);
            TileEdges e = TileEdges::over(edge_store[i].data(), t);
            read_edges(bytes.data(), t, e);
        }
        // The callback points the blend at a kept tile's stored lines and returns false for
        // dropped ones.
        blend_rows(level, t, [&](std::uint64_t i, TileEdges& e) {
            if (!kept[i]) return false;
            e = TileEdges::over(edge_store[i].data(), t);
            return true;
        });
        reference_blend(full, t);
        // Border lines re-read from each reference tile must equal the lines the row-wise blend
        // left in place.
        for (std::uint64_t i = 0; i < level.count; ++i) {
            if (!kept[i]) continue;
            const TileCoord c = level.at(i);
            const auto& tile = full[{c.x, c.y}];
            std::vector<std::uint8_t> bytes(4 * t * t);
            for (std::uint32_t k = 0; k < t * t; ++k) store_pixel(&bytes[4 * k], tile[k]);
            std::vector<std::uint32_t> expected(4 * t);
            TileEdges e = TileEdges::over(expected.data(), t);
            read_edges(bytes.data(), t, e);
            EXPECT_EQ(edge_store[i], expected)
                << shape.columns << "x" << shape.rows << " level, tile " << c.x << "," << c.y;
        }
    }
}

// Edges of tiles with no kept side neighbour must come back unchanged; tiles 1 and 2 are reported
// absent and their edges are never set.
TEST(SeamBlend, LoneTilesAndMissingNeighboursStayAsTheyWere) {
    const std::uint32_t t = 2;
    TileLevel level;
    level.x_first = 0;
    level.x_last = 1;
    level.y_first = 0;
    level.y_last = 1;
    level.count = 4;
    std::vector<std::uint32_t> a(4 * t, px(1, 2, 3, 4)), d(4 * t, px(9, 9, 9, 9));
    const auto before_a = a, before_d = d;
    // Only (0, 0) and (1, 1) are kept: they touch at a corner only, so no seam exists.
    blend_rows(level, t, [&](std::uint64_t i, TileEdges& e) {
        if (i == 0) e = TileEdges::over(a.data(), t);
        if (i == 3) e = TileEdges::over(d.data(), t);
        return i == 0 || i == 3;
    });
    EXPECT_EQ(a, before_a);
    EXPECT_EQ(d, before_d);
}

}  // namespace
}  // namespace quorvelin
