/*
 * Halves tiles for the lower pyramid levels. reduce_tile walks a tile's 2 x 2 blocks through
 * reduce_block, which takes shortcuts for four identical or four opaque pixels and otherwise
 * averages colour weighted by alpha. assemble_parent then copies four such halves into the
 * quadrants of one parent, zero-filling any absent child.
 */
#include "tiler/downsample.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "tiler/tile_pixels.h"

namespace quorvelin {

namespace {
// a = A / 255 for every alpha byte, computed once.
const std::array<double, 256> kAlphaWeight = [] {
    std::array<double, 256> w{};
    for (int k = 0; k < 256; ++k) w[k] = static_cast<double>(k) / 255.0;
    return w;
}();
}  // namespace

bool reduce_block(const std::uint8_t* p0, const std::uint8_t* p1, const std::uint8_t* p2, const std::uint8_t* p3,
                  std::uint8_t* out) {
    std::uint32_t v0, v1, v2, v3;
    std::memcpy(&v0, p0, 4);
    std::memcpy(&v1, p1, 4);
    std::memcpy(&v2, p2, 4);
    std::memcpy(&v3, p3, 4);
    // Comparing whole 32-bit words tests all four channels at once; memcpy avoids unaligned reads.
    if (v0 == v1 && v0 == v2 && v0 == v3) {
        // Four equal pixels average to themselves: the rounding error of the weighted mean is
        // far below half a unit, so the rounded result is the pixel (or nothing at alpha 0).
        if (p0[3] == 0) {
            std::memset(out, 0, 4);
            return false;
        }
        std::memcpy(out, p0, 4);
        return true;
    }
    if ((p0[3] & p1[3] & p2[3] & p3[3]) == 255) {
        // Four opaque pixels: weights are exactly 1, the mean is exact in integers.
        for (int ch = 0; ch < 3; ++ch) {
            const unsigned sum = unsigned{p0[ch]} + p1[ch] + p2[ch] + p3[ch];
            // Adding 2 before dividing rounds to nearest, halves upward: 10 + 10 + 11 + 11 = 42
            // gives 44 / 4 = 11.
            out[ch] = static_cast<std::uint8_t>((sum + 2) / 4);
        }
        out[3] = 255;
        return true;
    }
    const double a0 = kAlphaWeight[p0[3]];
    const double a1 = kAlphaWeight[p1[3]];
    const double a2 = kAlphaWeight[p2[3]];
    const double a3 = kAlphaWeight[p3[3]];
    // Colour is weighted by alpha over the sum s, while alpha is the plain mean; alphas 255, 255,
    // 0, 0 give s = 2, so the transparent pixels' colours drop out and alpha is 0.5 * 255 before
    // rounding.
    const double s = ((a0 + a1) + a2) + a3;
    // Any non-zero alpha makes s at least 1/255, so this catches only four zero alphas and avoids
    // dividing by zero.
    if (s <= 1e-6) {
        std::memset(out, 0, 4);
        return false;
    }
    const double inv = 1.0 / s;
    for (int ch = 0; ch < 3; ++ch) {
        const double sum = ((a0 * p0[ch] + a1 * p1[ch]) + a2 * p2[ch]) + a3 * p3[ch];
        out[ch] = round_to_byte(sum * inv);
    }
    out[3] = round_to_byte(std::min(s * 0.25, 1.0) * 255.0);
    return true;
}

bool reduce_tile(const std::uint8_t* tile, std::uint32_t t, std::uint8_t* half) {
    const std::size_t stride = std::size_t{4} * t;
    const std::uint32_t h = t / 2;
    bool any = false;
    for (std::uint32_t yy = 0; yy < h; ++yy) {
        // Output pixel (xx, yy) reads source rows 2yy and 2yy + 1 at byte offsets 8xx and 8xx + 4,
        // that is pixels 2xx and 2xx + 1.
        const std::uint8_t* r0 = tile + stride * (2 * yy);
        const std::uint8_t* r1 = r0 + stride;
        std::uint8_t* out = half + std::size_t{4} * h * yy;
        for (std::uint32_t xx = 0; xx < h; ++xx) {
            any |= reduce_block(r0 + 8 * xx, r0 + 8 * xx + 4, r1 + 8 * xx, r1 + 8 * xx + 4, out + 4 * xx);
        }
    }
    return any;
}

void assemble_parent(const std::uint8_t* const halves[4], std::uint32_t t, std::uint8_t* out) {
    const std::uint32_t h = t / 2;
    const std::size_t half_row = std::size_t{4} * h;
    const std::size_t stride = std::size_t{4} * t;
    for (int q = 0; q < 4; ++q) {
        // Bit 0 of q selects the right half and bit 1 the bottom half; for t = 256, quadrant 3
        // starts at row 128, byte 512.
        const std::size_t left = (q & 1) ? half_row : 0;
        const std::size_t top = (q & 2) ? h : 0;
        for (std::uint32_t r = 0; r < h; ++r) {
            std::uint8_t* dst = out + stride * (top + r) + left;
            if (halves[q] != nullptr) {
                std::memcpy(dst, halves[q] + half_row * r, half_row);
            } else {
                std::memset(dst, 0, half_row);
            }
        }
    }
}

}  // namespace quorvelin
