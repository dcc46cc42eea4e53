#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tiler/tile_render.h"

namespace quorvelin {
namespace {

// The rendering steps written out plainly, one pixel at a time, as the independent check.
std::vector<std::uint8_t> reference_tile(const PixelStore& store, const AffineTransform& t, int z, std::uint32_t x,
                                         std::uint32_t y, std::uint32_t size, bool& kept) {
    std::vector<std::uint8_t> out(4 * size * size, 0);
    kept = false;
    const double det = t.a * t.e - t.b * t.d;
    if (std::fabs(det) < 1e-18) return out;
    const double s = static_cast<double>(size) * static_cast<double>(1u << z);
    const double w = store.width(), h = store.height();
    for (std::uint32_t j = 0; j < size; ++j) {
        for (std::uint32_t i = 0; i < size; ++i) {
            const double tx = ((static_cast<double>(x) * size + i) + 0.5) / s;
            const double ty = ((static_cast<double>(y) * size + j) + 0.5) / s;
            const double mx = tx * 40075016.68557849 - 20037508.342789244;
            const double my = 20037508.342789244 - ty * 40075016.68557849;
            const double lon = mx / 20037508.342789244 * 180;
            const double lat = std::atan(std::sinh(my / 6378137)) * 180 / 3.141592653589793;
            const double u = lon - t.c, v = lat - t.f;
            const double px = (t.e * u - t.b * v) / det;
            const double py = (t.a * v - t.d * u) / det;
            if (px < -0.5 || py < -0.5 || px > w - 0.5 || py > h - 0.5) continue;
            const long x0 = static_cast<long>(std::floor(px)), y0 = static_cast<long>(std::floor(py));
            const double fx = px - x0, fy = py - y0;
            auto ch = [&](long xx, long yy, int c) -> double {
                if (xx < 0 || yy < 0 || xx >= static_cast<long>(w) || yy >= static_cast<long>(h)) return 0;
                return (store.get_pixel(static_cast<std::uint32_t>(xx), static_cast<std::uint32_t>(yy)) >> (8 * c)) & 255;
            };
            std::uint8_t px4[4];
            for (int c = 0; c < 4; ++c) {
                const double value = ch(x0, y0, c) * (1 - fx) * (1 - fy) + ch(x0 + 1, y0, c) * fx * (1 - fy) +
                                     ch(x0, y0 + 1, c) * (1 - fx) * fy + ch(x0 + 1, y0 + 1, c) * fx * fy;
                double r = std::round(value);
                if (!(r >= 0)) r = 0;
                if (r > 255) r = 255;
                px4[c] = static_cast<std::uint8_t>(r);
            }
            if (px4[3] == 0) continue;
            std::memcpy(&out[4 * (j * size + i)], px4, 4);
            kept = true;
        }
    }
    return out;
}

PixelStore pattern_store(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgba(4 * w * h);
    for (std::uint32_t k = 0; k < w * h; ++k) {
        rgba[4 * k + 0] = static_cast<std::uint8_t>(k * 37 + 11);
        rgba[4 * k + 1] = static_cast<std::uint8_t>(k * 91 + 5);
        rgba[4 * k + 2] = static_cast<std::uint8_t>((k / w) * 50);
        rgba[4 * k + 3] = static_cast<std::uint8_t>(k % 5 == 0 ? 0 : 120 + k % 136);  // some transparent pixels
    }
    return PixelStore::from_rgba(w, h, std::move(rgba));
}

TEST(TileRender, MatchesThePlainStepsForAxisAlignedAndRotatedPlacements) {
    const PixelStore store = pattern_store(7, 5);
    // West 0, north 0.01, east 0.014, south 0: an image spanning a few tiles at zoom 16.
    const AffineTransform north_up{0.002, 0.0, 0.0, 0.0, -0.002, 0.01};
    const AffineTransform rotated{0.0019, 0.0004, 0.0001, -0.0005, -0.0018, 0.0105};
    for (const AffineTransform& t : {north_up, rotated}) {
        TopTileRenderer renderer(store, t, 16, 256);
        std::vector<std::uint8_t> tile(4 * 256 * 256);
        int kept_tiles = 0;
        for (std::uint32_t x = 32768; x <= 32771; ++x) {
            for (std::uint32_t y = 32766; y <= 32768; ++y) {
                bool expected_kept = false;
                const auto expected = reference_tile(store, t, 16, x, y, 256, expected_kept);
                const bool kept = renderer.render_top_tile({x, y}, tile.data());
                ASSERT_EQ(kept, expected_kept) << x << "," << y;
                ASSERT_EQ(tile, expected) << x << "," << y;
                kept_tiles += kept;
            }
        }
        EXPECT_GT(kept_tiles, 2);
        EXPECT_LT(kept_tiles, 12);  // some tiles of the block lie outside the image
    }
}

TEST(TileRender, BorderMixesWithTransparentNeighbours) {
    // A fully opaque 4 x 4 image whose left edge lies exactly on a tile pixel centre: the
    // sample at px = -0.5 mixes half of the first column with nothing.
    std::vector<std::uint8_t> rgba(4 * 4 * 4);
    for (std::size_t k = 0; k < 16; ++k) {
        rgba[4 * k] = 200;
        rgba[4 * k + 1] = 100;
        rgba[4 * k + 2] = 51;
        rgba[4 * k + 3] = 255;
    }
    const PixelStore store = PixelStore::from_rgba(4, 4, std::move(rgba));
    // One tile at zoom 0 covers the world: pixel i has its centre at lon (i + 0.5)/256*360 - 180.
    // Place the image so that column 128's centre maps to px = -0.5 and rows stay inside.
    const double lon_128 = ((128 + 0.5) / 256.0) * 40075016.68557849 - 20037508.342789244;
    const double lon = lon_128 / 20037508.342789244 * 180;
    const double a = 0.5;  // degrees per image pixel
    AffineTransform t{a, 0.0, lon + 0.5 * a, 0.0, -a, 1.0};
    TopTileRenderer renderer(store, t, 0, 256);
    std::vector<std::uint8_t> tile(4 * 256 * 256);
    ASSERT_TRUE(renderer.render_top_tile({0, 0}, tile.data()));
    // Row 127's centre lies a little north of the equator: inside the image's rows.
    const std::uint8_t* p = &tile[4 * (127 * 256 + 128)];
    EXPECT_EQ(p[3], 128);  // 127.5 rounds away from zero
    EXPECT_EQ(p[0], 100);
    EXPECT_EQ(p[1], 50);
    EXPECT_EQ(p[2], 26);  // 25.5 rounds up
    const std::uint8_t* left = &tile[4 * (127 * 256 + 127)];
    EXPECT_EQ(left[3], 0);  // outside: untouched
}

TEST(TileRender, SingularPlacementAndTilesOutsideAreDropped) {
    const PixelStore store = pattern_store(3, 3);
    std::vector<std::uint8_t> tile(4 * 256 * 256, 7);
    TopTileRenderer singular(store, AffineTransform{1e-10, 0.0, 0.0, 0.0, 1e-10, 0.0}, 3, 256);
    EXPECT_TRUE(singular.singular());
    EXPECT_FALSE(singular.render_top_tile({4, 4}, tile.data()));
    EXPECT_EQ(tile, std::vector<std::uint8_t>(4 * 256 * 256, 0));
    TopTileRenderer far(store, AffineTransform{0.001, 0.0, 100.0, 0.0, -0.001, 10.0}, 3, 256);
    EXPECT_FALSE(far.render_top_tile({0, 0}, tile.data()));
}

}  // namespace
}  // namespace quorvelin
