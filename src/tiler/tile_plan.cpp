/*
 * For each zoom from min_zoom to max_zoom, finds the rectangle of tiles the west/south/east/north
 * bounds cover. Each edge becomes a signed column or row, clamp_range orders and clips each pair
 * to 0..2^z-1, and the level's count is the rectangle's area. Levels are built lowest zoom first
 * and then reversed, while plan.total sums every count.
 */
#include "tiler/tile_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvelin {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kPi = 3.141592653589793;

// Saturates instead of converting out of range, so a huge or infinite product (a longitude far
// out, a latitude at a pole) still gives a defined edge that clamp_range then clips.
std::int32_t floor_to_i32(double value) {
    if (std::isnan(value)) return 0;
    const double f = std::floor(value);
    if (f <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (f >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(f);
}

// Clamps the index range of two edges into 0..n-1. A range wholly beyond n-1 is empty; one
// wholly below 0 becomes the single index 0.
bool clamp_range(std::int32_t a, std::int32_t b, std::int64_t n, std::uint32_t& first, std::uint32_t& last) {
    const std::int64_t lo = std::min(a, b);
    const std::int64_t hi = std::max(a, b);
    const std::int64_t hi_clamped = std::min<std::int64_t>(std::max<std::int64_t>(hi, 0), n - 1);
    if (lo > hi_clamped) return false;
    first = static_cast<std::uint32_t>(std::max<std::int64_t>(lo, 0));
    last = static_cast<std::uint32_t>(hi_clamped);
    return true;
}

}  // namespace

std::int32_t tile_column(double lon, double n) { return floor_to_i32(((lon + 180.0) / 360.0) * n); }

std::int32_t tile_row(double lat, double n) {
    const double r = lat * kDegToRad;
    // North gives smaller rows. At n = 2, latitude 0 gives (1 - 0) * 0.5 * 2 = 1, so row 1, while
    // latitude 10 gives about 0.944, so row 0.
    return floor_to_i32(((1.0 - std::asinh(std::tan(r)) / kPi) * 0.5) * n);
}

std::vector<TileCoord> TileLevel::tiles() const {
    std::vector<TileCoord> out;
    out.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(at(i));
    return out;
}

TilePlan plan_tile_levels(double west, double south, double east, double north, std::uint8_t min_zoom,
                          std::uint8_t max_zoom) {
    TilePlan plan;
    for (int z = min_zoom; z <= max_zoom; ++z) {
        const std::int64_t n_int = std::int64_t{1} << z;
        const double n = static_cast<double>(n_int);
        TileLevel level;
        level.zoom = static_cast<std::uint8_t>(z);
        std::uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        // clamp_range sorts each pair, so north and south may come in either order. If either
        // range is empty, the level keeps count 0 and is still pushed.
        if (clamp_range(tile_column(west, n), tile_column(east, n), n_int, x0, x1) &&
            clamp_range(tile_row(north, n), tile_row(south, n), n_int, y0, y1)) {
            level.x_first = x0;
            level.x_last = x1;
            level.y_first = y0;
            level.y_last = y1;
            level.count = std::uint64_t{x1 - x0 + 1} * std::uint64_t{y1 - y0 + 1};
        }
        plan.total += level.count;
        plan.levels.push_back(level);
    }
    std::reverse(plan.levels.begin(), plan.levels.end());
    return plan;
}

}  // namespace quorvelin
