#pragma once
// The highest zoom level, drawn from the source image: every tile pixel's centre on the Web
// Mercator plane is taken to longitude/latitude, back through the inverse affine into the
// image, and sampled bilinearly (integral positions are pixel centres).

#include <cstdint>
#include <vector>

#include "georef/affine.h"
#include "pixel_store/pixel_store.h"
#include "tiler/tile_edges.h"
#include "tiler/tile_plan.h"

namespace quorvelin {

class TopTileRenderer {
public:
    TopTileRenderer(const PixelStore& store, const AffineTransform& affine, std::uint8_t zoom, std::uint32_t tile_size);

    // Draws tile `c` into `out` (4*T*T bytes, every byte written). Returns true when at least
    // one pixel has a non-zero alpha; a tile without one is dropped by the cut.
    bool render_top_tile(TileCoord c, std::uint8_t* out) const;

    // The lowest source row that any tile of `level` in tile row `tile_row` or below may read
    // (0 when it cannot be told), so that the rows above it can be let go.
    std::uint32_t first_source_row(const TileLevel& level, std::uint32_t tile_row) const;

    // One past the highest source row that any tile of `level` in the rows above tile row
    // `tile_row_end` may read (0 when none is read), so that those tiles can be drawn once
    // that many rows of the source are there.
    std::uint32_t source_rows_needed(const TileLevel& level, std::uint32_t tile_row_end) const;

    // True when no pixel can be stored (|det| < 1e-18): every tile is dropped.
    bool singular() const { return singular_; }

private:
    struct Axes {
        std::vector<double> eu, du;  // per column i: e*u, d*u with u = lon - c
        std::vector<double> av, bv;  // per row j: a*v, b*v with v = lat - f
    };
    void tile_axes(TileCoord c, Axes& axes) const;
    // The smallest and largest source py over the level's tiles in rows first .. last (tile
    // coordinates), and whether any corner gave NaN (the extremes then skip it).
    struct SourceRows {
        double lowest, highest;
        bool nan;
    };
    SourceRows source_rows_of(const TileLevel& level, std::uint32_t first_tile_row, std::uint32_t last_tile_row) const;
    // One pixel; returns false (pixel left transparent) when nothing is stored.
    bool sample(double px, double py, std::uint8_t out[4]) const;
    // The bilinear step at a position already tested inside, split into its integral part
    // and the weights fx, 1 - fx, fy, 1 - fy.
    bool sample_at(std::int64_t x0, std::int64_t y0, double fx, double gx, double fy, double gy,
                   std::uint8_t out[4]) const;
    bool render_separable(const Axes& axes, std::uint8_t* out) const;
    bool pixel(const Axes& axes, std::uint32_t i, std::uint32_t j, std::uint8_t out[4]) const;

    const PixelStore& store_;
    AffineTransform affine_;
    std::uint32_t tile_size_;
    double scale_;
    double det_;
    bool singular_;
    bool separable_;  // b == 0 and d == 0: px depends on the column only, py on the row only
    double max_px_, max_py_;
    std::int64_t width_, height_;
};

}  // namespace quorvelin
