#include "tiler/tile_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include "tiler/tile_pixels.h"

namespace quorvelin {

namespace {
constexpr double kPlaneWidth = 40075016.68557849;
constexpr double kPlaneHalf = 20037508.342789244;
constexpr double kEarthRadius = 6378137.0;
constexpr double kPi = 3.141592653589793;
}  // namespace

TopTileRenderer::TopTileRenderer(const PixelStore& store, const AffineTransform& affine, std::uint8_t zoom,
                                 std::uint32_t tile_size)
    : store_(store),
      affine_(affine),
      tile_size_(tile_size),
      scale_(static_cast<double>(tile_size) * static_cast<double>(std::uint64_t{1} << zoom)),
      det_(affine.a * affine.e - affine.b * affine.d),
      singular_(std::fabs(det_) < 1e-18),
      separable_(affine.b == 0.0 && affine.d == 0.0),
      max_px_(static_cast<double>(store.width()) - 0.5),
      max_py_(static_cast<double>(store.height()) - 0.5),
      width_(store.width()),
      height_(store.height()) {}

void TopTileRenderer::tile_axes(TileCoord c, Axes& axes) const {
    const std::uint32_t t = tile_size_;
    axes.eu.resize(t);
    axes.du.resize(t);
    axes.av.resize(t);
    axes.bv.resize(t);
    const double x_origin = static_cast<double>(c.x) * static_cast<double>(t);
    const double y_origin = static_cast<double>(c.y) * static_cast<double>(t);
    for (std::uint32_t i = 0; i < t; ++i) {
        const double tx = ((x_origin + static_cast<double>(i)) + 0.5) / scale_;
        const double mx = tx * kPlaneWidth - kPlaneHalf;
        const double lon = mx / kPlaneHalf * 180.0;
        const double u = lon - affine_.c;
        axes.eu[i] = affine_.e * u;
        axes.du[i] = affine_.d * u;
    }
    for (std::uint32_t j = 0; j < t; ++j) {
        const double ty = ((y_origin + static_cast<double>(j)) + 0.5) / scale_;
        const double my = kPlaneHalf - ty * kPlaneWidth;
        const double lat = std::atan(std::sinh(my / kEarthRadius)) * 180.0 / kPi;
        const double v = lat - affine_.f;
        axes.av[j] = affine_.a * v;
        axes.bv[j] = affine_.b * v;
    }
}

TopTileRenderer::SourceRows TopTileRenderer::source_rows_of(const TileLevel& level, std::uint32_t first_tile_row,
                                                             std::uint32_t last_tile_row) const {
    // py is affine in longitude and latitude, and those are monotonic along the tile axes: its
    // extremes over a rectangle of tiles lie at its corner pixels.
    const double t = static_cast<double>(tile_size_);
    const double xs[2] = {static_cast<double>(level.x_first) * t + 0.5, (static_cast<double>(level.x_last) + 1.0) * t - 0.5};
    const double ys[2] = {static_cast<double>(first_tile_row) * t + 0.5, (static_cast<double>(last_tile_row) + 1.0) * t - 0.5};
    SourceRows rows{HUGE_VAL, -HUGE_VAL, false};
    for (const double x : xs) {
        const double mx = x / scale_ * kPlaneWidth - kPlaneHalf;
        const double u = mx / kPlaneHalf * 180.0 - affine_.c;
        for (const double y : ys) {
            const double my = kPlaneHalf - y / scale_ * kPlaneWidth;
            const double v = std::atan(std::sinh(my / kEarthRadius)) * 180.0 / kPi - affine_.f;
            const double py = (affine_.a * v - affine_.d * u) / det_;
            rows.nan = rows.nan || std::isnan(py);
            rows.lowest = std::fmin(rows.lowest, py);
            rows.highest = std::fmax(rows.highest, py);
        }
    }
    return rows;
}

std::uint32_t TopTileRenderer::first_source_row(const TileLevel& level, std::uint32_t tile_row) const {
    if (singular_ || level.count == 0 || tile_row <= level.y_first) return 0;
    if (tile_row > level.y_last) return static_cast<std::uint32_t>(height_);  // nothing is read any more
    const double lowest = source_rows_of(level, tile_row, level.y_last).lowest;
    // Two rows of margin for rounding; bilinear sampling reads rows floor(py) and floor(py) + 1.
    const double row = std::floor(lowest) - 2.0;
    if (!(row > 0.0)) return 0;  // NaN too
    return row >= static_cast<double>(height_) ? static_cast<std::uint32_t>(height_) : static_cast<std::uint32_t>(row);
}

std::uint32_t TopTileRenderer::source_rows_needed(const TileLevel& level, std::uint32_t tile_row_end) const {
    if (singular_ || level.count == 0 || tile_row_end <= level.y_first) return 0;
    const SourceRows rows = source_rows_of(level, level.y_first, std::min(tile_row_end - 1, level.y_last));
    if (rows.nan) return static_cast<std::uint32_t>(height_);
    // Bilinear sampling reads rows floor(py) and floor(py) + 1; two rows of margin for rounding.
    const double end = std::floor(rows.highest) + 4.0;
    if (end >= static_cast<double>(height_)) return static_cast<std::uint32_t>(height_);
    return end <= 0.0 ? 0 : static_cast<std::uint32_t>(end);
}

namespace {

// The four channels of a pixel as two pairs of doubles (R, G) and (B, A).
struct Lanes {
    __m128d rg, ba;
};

inline Lanes to_lanes(const std::uint8_t* p) {
    std::int32_t packed;
    std::memcpy(&packed, p, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i words = _mm_unpacklo_epi8(_mm_cvtsi32_si128(packed), zero);
    const __m128i ints = _mm_unpacklo_epi16(words, zero);  // R, G, B, A as 32-bit integers
    return {_mm_cvtepi32_pd(ints), _mm_cvtepi32_pd(_mm_shuffle_epi32(ints, _MM_SHUFFLE(1, 0, 3, 2)))};
}

// round_to_byte for lanes known to be finite and not negative: truncate, add one where the
// fraction is at least 0.5, saturate at 255.
inline void round_lanes(__m128d rg, __m128d ba, std::uint8_t out[4]) {
    const __m128i t_rg = _mm_cvttpd_epi32(rg);
    const __m128i t_ba = _mm_cvttpd_epi32(ba);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d up_rg = _mm_cmpge_pd(_mm_sub_pd(rg, _mm_cvtepi32_pd(t_rg)), half);
    const __m128d up_ba = _mm_cmpge_pd(_mm_sub_pd(ba, _mm_cvtepi32_pd(t_ba)), half);
    // Comparison masks are all ones (-1) per 64-bit lane; keep one 32-bit -1 per lane.
    const __m128i m_rg = _mm_shuffle_epi32(_mm_castpd_si128(up_rg), _MM_SHUFFLE(3, 3, 2, 0));
    const __m128i m_ba = _mm_shuffle_epi32(_mm_castpd_si128(up_ba), _MM_SHUFFLE(3, 3, 2, 0));
    const __m128i r_rg = _mm_sub_epi32(t_rg, m_rg);
    const __m128i r_ba = _mm_sub_epi32(t_ba, m_ba);
    const __m128i all = _mm_unpacklo_epi64(r_rg, r_ba);  // R, G, B, A
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(all, all), _mm_setzero_si128());
    const std::int32_t packed = _mm_cvtsi128_si32(bytes);
    std::memcpy(out, &packed, 4);
}

inline std::int64_t floor_i64(double v) {
    std::int64_t i = static_cast<std::int64_t>(v);
    if (static_cast<double>(i) > v) --i;
    return i;
}
}  // namespace

bool TopTileRenderer::sample(double px, double py, std::uint8_t out[4]) const {
    // NaN fails these tests too; it would sample to alpha 0 anyway.
    if (!(px >= -0.5 && py >= -0.5 && px <= max_px_ && py <= max_py_)) return false;
    const std::int64_t x0 = floor_i64(px);
    const std::int64_t y0 = floor_i64(py);
    const double fx = px - static_cast<double>(x0);
    const double fy = py - static_cast<double>(y0);
    return sample_at(x0, y0, fx, 1.0 - fx, fy, 1.0 - fy, out);
}

inline __attribute__((always_inline)) bool TopTileRenderer::sample_at(std::int64_t x0, std::int64_t y0, double fx, double gx, double fy, double gy,
                                std::uint8_t out[4]) const {
    static constexpr std::uint8_t kClear[4] = {0, 0, 0, 0};
    const std::uint8_t* p00;
    const std::uint8_t* p10;
    const std::uint8_t* p01;
    const std::uint8_t* p11;
    if (x0 >= 0 && y0 >= 0 && x0 + 1 < width_ && y0 + 1 < height_) {
        p00 = store_.row(static_cast<std::uint32_t>(y0)) + x0 * 4;
        p10 = p00 + 4;
        p01 = store_.row(static_cast<std::uint32_t>(y0 + 1)) + x0 * 4;
        p11 = p01 + 4;
    } else {
        auto at = [&](std::int64_t x, std::int64_t y) -> const std::uint8_t* {
            if (x < 0 || y < 0 || x >= width_ || y >= height_) return kClear;
            return store_.row(static_cast<std::uint32_t>(y)) + x * 4;
        };
        p00 = at(x0, y0);
        p10 = at(x0 + 1, y0);
        p01 = at(x0, y0 + 1);
        p11 = at(x0 + 1, y0 + 1);
    }
    std::uint32_t v00, v10, v01, v11;
    std::memcpy(&v00, p00, 4);
    std::memcpy(&v10, p10, 4);
    std::memcpy(&v01, p01, 4);
    std::memcpy(&v11, p11, 4);
    if (v00 == v10 && v00 == v01 && v00 == v11) {
        // Four equal neighbours: the weights sum to 1 within a few units in the last place, so
        // every channel rounds back to the neighbours' value.
        if (p00[3] == 0) return false;
        std::memcpy(out, p00, 4);
        return true;
    }
    // The four channels side by side: each lane is computed exactly as the scalar formula,
    // value = ((p00*gx)*gy + (p10*fx)*gy) + (p01*gx)*fy) + (p11*fx)*fy.
    const __m128d vfx = _mm_set1_pd(fx), vgx = _mm_set1_pd(gx), vfy = _mm_set1_pd(fy), vgy = _mm_set1_pd(gy);
    const Lanes a = to_lanes(p00), b = to_lanes(p10), c = to_lanes(p01), d = to_lanes(p11);
    const __m128d rg = _mm_add_pd(
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_mul_pd(a.rg, vgx), vgy), _mm_mul_pd(_mm_mul_pd(b.rg, vfx), vgy)),
                   _mm_mul_pd(_mm_mul_pd(c.rg, vgx), vfy)),
        _mm_mul_pd(_mm_mul_pd(d.rg, vfx), vfy));
    const __m128d ba = _mm_add_pd(
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_mul_pd(a.ba, vgx), vgy), _mm_mul_pd(_mm_mul_pd(b.ba, vfx), vgy)),
                   _mm_mul_pd(_mm_mul_pd(c.ba, vgx), vfy)),
        _mm_mul_pd(_mm_mul_pd(d.ba, vfx), vfy));
    std::uint8_t v[4];
    round_lanes(rg, ba, v);
    if (v[3] == 0) return false;
    std::memcpy(out, v, 4);
    return true;
}

bool TopTileRenderer::pixel(const Axes& axes, std::uint32_t i, std::uint32_t j, std::uint8_t out[4]) const {
    const double px = (axes.eu[i] - axes.bv[j]) / det_;
    const double py = (axes.av[j] - axes.du[i]) / det_;
    return sample(px, py, out);
}

bool TopTileRenderer::render_top_tile(TileCoord c, std::uint8_t* out) const {
    const std::uint32_t t = tile_size_;
    std::memset(out, 0, std::size_t{4} * t * t);
    if (singular_) return false;
    thread_local Axes axes;
    tile_axes(c, axes);
    if (separable_) return render_separable(axes, out);
    bool any = false;
    for (std::uint32_t j = 0; j < t; ++j) {
        std::uint8_t* row = out + std::size_t{4} * t * j;
        const double av = axes.av[j];
        const double bv = axes.bv[j];
        for (std::uint32_t i = 0; i < t; ++i) {
            const double px = (axes.eu[i] - bv) / det_;
            const double py = (av - axes.du[i]) / det_;
            any |= sample(px, py, row + std::size_t{4} * i);
        }
    }
    return any;
}

bool TopTileRenderer::render_separable(const Axes& axes, std::uint8_t* out) const {
    // With b = d = 0 the products b*v and d*u are zeros, so px = (e*u - 0) / det for every
    // row and py = (a*v - 0) / det for every column; only the sign of a zero can differ from
    // the per-pixel form, and it never reaches a rounded channel.
    const std::uint32_t t = tile_size_;
    struct Axis {
        bool inside;
        std::int64_t base;
        double f, g;
    };
    thread_local std::vector<Axis> cols, rows;
    cols.resize(t);
    rows.resize(t);
    for (std::uint32_t i = 0; i < t; ++i) {
        const double px = (axes.eu[i] - axes.bv[0]) / det_;
        Axis& a = cols[i];
        a.inside = px >= -0.5 && px <= max_px_;
        a.base = a.inside ? floor_i64(px) : 0;
        a.f = a.inside ? px - static_cast<double>(a.base) : 0.0;
        a.g = 1.0 - a.f;
    }
    for (std::uint32_t j = 0; j < t; ++j) {
        const double py = (axes.av[j] - axes.du[0]) / det_;
        Axis& a = rows[j];
        a.inside = py >= -0.5 && py <= max_py_;
        a.base = a.inside ? floor_i64(py) : 0;
        a.f = a.inside ? py - static_cast<double>(a.base) : 0.0;
        a.g = 1.0 - a.f;
    }
    bool any = false;
    const Axis* col_axes = cols.data();  // plain pointers: no thread-local lookups in the loop
    const Axis* row_axes = rows.data();
    for (std::uint32_t j = 0; j < t; ++j) {
        const Axis& r = row_axes[j];
        if (!r.inside) continue;
        std::uint8_t* row = out + std::size_t{4} * t * j;
        for (std::uint32_t i = 0; i < t; ++i) {
            const Axis& col = col_axes[i];
            if (!col.inside) continue;
            any |= sample_at(col.base, r.base, col.f, col.g, r.f, r.g, row + std::size_t{4} * i);
        }
    }
    return any;
}

}  // namespace quorvelin
