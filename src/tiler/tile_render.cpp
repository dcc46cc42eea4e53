#include "tiler/tile_render.h"

#include <cmath>
#include <cstring>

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

bool TopTileRenderer::sample(double px, double py, std::uint8_t out[4]) const {
    // NaN fails these tests too; it would sample to alpha 0 anyway.
    if (!(px >= -0.5 && py >= -0.5 && px <= max_px_ && py <= max_py_)) return false;
    std::int64_t x0 = static_cast<std::int64_t>(px);
    if (static_cast<double>(x0) > px) --x0;
    std::int64_t y0 = static_cast<std::int64_t>(py);
    if (static_cast<double>(y0) > py) --y0;
    const double fx = px - static_cast<double>(x0);
    const double fy = py - static_cast<double>(y0);
    const double gx = 1.0 - fx;
    const double gy = 1.0 - fy;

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
    std::uint8_t v[4];
    for (int ch = 0; ch < 4; ++ch) {
        const double value = (((static_cast<double>(p00[ch]) * gx) * gy + (static_cast<double>(p10[ch]) * fx) * gy) +
                              (static_cast<double>(p01[ch]) * gx) * fy) +
                             (static_cast<double>(p11[ch]) * fx) * fy;
        v[ch] = round_to_byte(value);
    }
    if (v[3] == 0) return false;
    std::memcpy(out, v, 4);
    return true;
}

bool TopTileRenderer::pixel(const Axes& axes, std::uint32_t i, std::uint32_t j, std::uint8_t out[4]) const {
    const double px = (axes.eu[i] - axes.bv[j]) / det_;
    const double py = (axes.av[j] - axes.du[i]) / det_;
    return sample(px, py, out);
}

bool TopTileRenderer::render(TileCoord c, std::uint8_t* out) const {
    const std::uint32_t t = tile_size_;
    std::memset(out, 0, std::size_t{4} * t * t);
    if (singular_) return false;
    thread_local Axes axes;
    tile_axes(c, axes);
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

bool TopTileRenderer::render_edges(TileCoord c, TileEdges& edges) const {
    const std::uint32_t t = tile_size_;
    for (std::uint32_t k = 0; k < t; ++k) edges.top[k] = edges.bottom[k] = edges.left[k] = edges.right[k] = 0;
    if (singular_) return false;
    thread_local Axes axes;
    tile_axes(c, axes);
    bool any = false;
    std::uint8_t px[4];
    auto one = [&](std::uint32_t i, std::uint32_t j) -> std::uint32_t {
        if (!pixel(axes, i, j, px)) return 0;
        any = true;
        return load_pixel(px);
    };
    for (std::uint32_t i = 0; i < t; ++i) {
        edges.top[i] = one(i, 0);
        edges.bottom[i] = one(i, t - 1);
    }
    for (std::uint32_t j = 0; j < t; ++j) {
        edges.left[j] = j == 0 ? edges.top[0] : j == t - 1 ? edges.bottom[0] : one(0, j);
        edges.right[j] = j == 0 ? edges.top[t - 1] : j == t - 1 ? edges.bottom[t - 1] : one(t - 1, j);
    }
    for (std::uint32_t j = 1; !any && j + 1 < t; ++j) {
        for (std::uint32_t i = 1; i + 1 < t; ++i) {
            if (pixel(axes, i, j, px)) {
                any = true;
                break;
            }
        }
    }
    return any;
}

}  // namespace quorvelin
