/*
 * Tests planning of XYZ tile rectangles for a longitude/latitude box over a zoom range: each
 * level's inclusive column and row bounds, its count and the plan's total, the x-major listing of
 * one level's tiles, and the raw column and row formulas at 180°, beyond the projection's latitude
 * limit, for NaN and on overflow.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tiler/tile_plan.h"

namespace quorvelin {
namespace {

// One level case: the box in degrees, a single zoom used as both minimum and maximum, and either
// empty or the expected inclusive bounds.
struct PlanCase {
    const char* name;
    double west, south, east, north;
    int zoom;
    bool empty;
    std::uint32_t x_first, x_last, y_first, y_last;
};

TEST(TilePlan, LevelRectangles) {
    // At z16 there are 65536 columns: 116.39° gives (296.39/360)*65536 ≈ 53956.2 and 116.41° gives
    // ≈ 53959.8, hence columns 53956 to 53959. At zoom 4, east 180° computes column 16, one past
    // the last, and is clamped to 15.
    const PlanCase cases[] = {
        {"city block at z16", 116.39, 39.90, 116.41, 39.92, 16, false, 53956, 53959, 24829, 24834},
        {"anything at zoom 0", 116.39, 39.90, 116.41, 39.92, 0, false, 0, 0, 0, 0},
        {"east edge at 180 is clamped", 170.0, 10.0, 180.0, 20.0, 4, false, 15, 15, 7, 7},
        {"north beyond the plane clamps to row 0", 10.0, 80.0, 11.0, 85.06, 3, false, 4, 4, 0, 0},
        {"south beyond the plane clamps to the last row", 10.0, -85.06, 11.0, -80.0, 3, false, 4, 4, 7, 7},
        {"wholly east of 180 has no tiles", 181.0, 10.0, 182.0, 11.0, 5, true, 0, 0, 0, 0},
        {"wholly west of -180 is column 0", -200.0, 10.0, -190.0, 11.0, 5, false, 0, 0, 15, 15},
        {"one point", 116.4, 39.9, 116.4, 39.9, 18, false, 215831, 215831, 99337, 99337},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TilePlan plan = plan_tile_levels(c.west, c.south, c.east, c.north, static_cast<std::uint8_t>(c.zoom),
                                               static_cast<std::uint8_t>(c.zoom));
        // Equal minimum and maximum zoom give exactly one level, kept even when it has no tiles.
        ASSERT_EQ(plan.levels.size(), 1u);
        const TileLevel& level = plan.levels[0];
        EXPECT_EQ(level.zoom, c.zoom);
        if (c.empty) {
            EXPECT_EQ(level.count, 0u);
            EXPECT_EQ(plan.total, 0u);
            continue;
        }
        EXPECT_EQ(level.x_first, c.x_first);
        EXPECT_EQ(level.x_last, c.x_last);
        EXPECT_EQ(level.y_first, c.y_first);
        EXPECT_EQ(level.y_last, c.y_last);
        // The count is the inclusive width times height in 64 bits: 4 columns by 6 rows gives 24
        // for the city block.
        EXPECT_EQ(level.count, std::uint64_t{c.x_last - c.x_first + 1} * (c.y_last - c.y_first + 1));
    }
}

TEST(TilePlan, TilesAreListedXMajor) {
    const TilePlan plan = plan_tile_levels(116.39, 39.90, 116.41, 39.92, 16, 16);
    // Columns are outermost: index 6 is the first row of the second column, and index 23 is the
    // last corner.
    const auto tiles = plan.levels[0].tiles();
    ASSERT_EQ(tiles.size(), 24u);
    EXPECT_EQ(tiles[0], (TileCoord{53956, 24829}));
    EXPECT_EQ(tiles[1], (TileCoord{53956, 24830}));
    EXPECT_EQ(tiles[5], (TileCoord{53956, 24834}));
    EXPECT_EQ(tiles[6], (TileCoord{53957, 24829}));
    EXPECT_EQ(tiles[23], (TileCoord{53959, 24834}));
}

TEST(TilePlan, LevelsRunFromTheHighestZoomAndAddUp) {
    const TilePlan plan = plan_tile_levels(116.0, 39.0, 117.0, 40.0, 3, 5);
    ASSERT_EQ(plan.levels.size(), 3u);
    EXPECT_EQ(plan.levels[0].zoom, 5);
    EXPECT_EQ(plan.levels[1].zoom, 4);
    EXPECT_EQ(plan.levels[2].zoom, 3);
    EXPECT_EQ(plan.total, plan.levels[0].count + plan.levels[1].count + plan.levels[2].count);
    // Empty levels stay in the plan.
    const TilePlan outside = plan_tile_levels(190.0, 0.0, 191.0, 1.0, 0, 2);
    ASSERT_EQ(outside.levels.size(), 3u);
    for (const auto& level : outside.levels) EXPECT_EQ(level.count, 0u);
    EXPECT_EQ(outside.total, 0u);
}

// With 8.0 tiles per side (zoom 3) the raw results are signed and unclamped: 180° gives column 8
// and 85.06°, beyond about 85.0511°, gives row -1. NaN maps to 0, and ±1e300 saturate to the int32
// limits.
TEST(TilePlan, ColumnAndRowFormulas) {
    EXPECT_EQ(tile_column(180.0, 8.0), 8);
    EXPECT_EQ(tile_column(-180.0, 8.0), 0);
    EXPECT_EQ(tile_row(85.06, 8.0), -1);
    EXPECT_EQ(tile_row(-85.06, 8.0), 8);
    EXPECT_EQ(tile_column(std::nan(""), 8.0), 0);
    EXPECT_EQ(tile_column(1e300, 8.0), 2147483647);
    EXPECT_EQ(tile_column(-1e300, 8.0), -2147483647 - 1);
}

}  // namespace
}  // namespace quorvelin
