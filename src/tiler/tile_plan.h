#pragma once
// Which XYZ Web Mercator tiles the image touches at each zoom level of a cut.

#include <cstdint>
#include <vector>

namespace quorvelin {

// A tile position at some zoom z: x eastwards from longitude -180, y southwards from the
// northern edge of the Web Mercator plane; 0 <= x, y < 2^z.
struct TileCoord {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    friend bool operator==(const TileCoord&, const TileCoord&) = default;
};

// The tiles of one zoom level: the rectangle of columns x_first..x_last and rows
// y_first..y_last, listed x-major (x outer, y inner). Empty when `count` is 0.
struct TileLevel {
    std::uint8_t zoom = 0;
    std::uint32_t x_first = 0;
    std::uint32_t x_last = 0;
    std::uint32_t y_first = 0;
    std::uint32_t y_last = 0;
    std::uint64_t count = 0;

    std::uint32_t columns() const { return count == 0 ? 0 : x_last - x_first + 1; }
    std::uint32_t rows() const { return count == 0 ? 0 : y_last - y_first + 1; }
    // The tile at position `index` of the x-major list.
    TileCoord at(std::uint64_t index) const {
        const std::uint64_t r = rows();
        return {static_cast<std::uint32_t>(x_first + index / r), static_cast<std::uint32_t>(y_first + index % r)};
    }
    // The whole list, x-major. Only for levels of a sensible size.
    std::vector<TileCoord> tiles() const;
};

struct TilePlan {
    std::vector<TileLevel> levels;  // highest zoom first
    std::uint64_t total = 0;        // tiles of all levels
};

// Column of longitude `lon` and row of latitude `lat` at n = 2^z tiles per side, floored
// toward -infinity and held in the signed 32-bit range (NaN gives 0).
std::int32_t tile_column(double lon, double n);
std::int32_t tile_row(double lat, double n);

// One level per zoom from min_zoom to max_zoom (empty levels included), highest first.
// Requires min_zoom <= max_zoom <= 22.
TilePlan plan_tile_levels(double west, double south, double east, double north, std::uint8_t min_zoom,
                          std::uint8_t max_zoom);

}  // namespace quorvelin
