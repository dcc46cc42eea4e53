/*
 * Resizes an RGBA image in two separable passes. axis_taps precomputes, for each output column and
 * each output row, the source indices and weights that feed it. resize_rgba then filters each
 * needed source row horizontally into floats once and blends those cached rows vertically for
 * every output row. Cached rows sit in a deque in ascending order and are dropped once no later
 * output row can draw on them.
 */
#include "pixel_store/preview_resize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>

namespace quorvelin {

namespace {

// One source position and its share in an output sample.
struct Tap {
    std::uint32_t index;
    float weight;
};

// For each output position, the source positions it draws on with their weights (summing to 1).
std::vector<std::vector<Tap>> axis_taps(std::uint32_t src, std::uint32_t dst) {
    std::vector<std::vector<Tap>> taps(dst);
    const double scale = static_cast<double>(src) / static_cast<double>(dst);
    for (std::uint32_t i = 0; i < dst; ++i) {
        auto& t = taps[i];
        // Shrinking: each output covers scale >= 1 source pixels, so at least one tap has positive
        // cover. For example, src 5 and dst 2 give scale 2.5, and output 0 takes pixels 0, 1 and 2
        // with weights 0.4, 0.4 and 0.2.
        if (dst <= src) {
            // Area average over [lo, hi).
            const double lo = i * scale;
            const double hi = (i + 1) * scale;
            const auto first = static_cast<std::uint32_t>(std::floor(lo));
            const auto last = std::min(src, static_cast<std::uint32_t>(std::ceil(hi)));
            for (std::uint32_t j = first; j < last; ++j) {
                const double cover = std::min(hi, j + 1.0) - std::max(lo, static_cast<double>(j));
                if (cover > 0) t.push_back({j, static_cast<float>(cover / scale)});
            }
        } else {
            // Linear interpolation between the two nearest source centres.
            const double centre = (i + 0.5) * scale - 0.5;
            const double base = std::floor(centre);
            const double frac = centre - base;
            // Clamping repeats the edge pixel. With src 2 and dst 4, output 0 has centre -0.25,
            // base -1 and frac 0.75, so both taps land on index 0 with weights 0.25 and 0.75.
            const auto clamp = [&](double v) {
                return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(src - 1)));
            };
            t.push_back({clamp(base), static_cast<float>(1.0 - frac)});
            t.push_back({clamp(base + 1.0), static_cast<float>(frac)});
        }
    }
    return taps;
}

}  // namespace

std::vector<std::uint8_t> resize_rgba(const std::uint8_t* src, std::uint32_t src_w, std::uint32_t src_h,
                                      std::uint32_t dst_w, std::uint32_t dst_h) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(dst_w) * dst_h * 4);
    // Any zero dimension gives a zero-filled (possibly empty) result, and no taps are built.
    if (src_w == 0 || src_h == 0 || dst_w == 0 || dst_h == 0) return out;
    const auto cols = axis_taps(src_w, dst_w);
    const auto rows = axis_taps(src_h, dst_h);
    const std::size_t src_stride = static_cast<std::size_t>(src_w) * 4;

    // Horizontally resized source rows, kept while output rows still need them.
    std::deque<std::pair<std::uint32_t, std::vector<float>>> cache;
    // Returns a cached filtered row, or computes and appends one. Appending to a deque keeps
    // references returned earlier valid.
    auto hrow = [&](std::uint32_t y) -> const std::vector<float>& {
        for (const auto& [index, row] : cache) {
            if (index == y) return row;
        }
        std::vector<float> row(static_cast<std::size_t>(dst_w) * 4, 0.0f);
        const std::uint8_t* s = src + y * src_stride;
        for (std::uint32_t i = 0; i < dst_w; ++i) {
            float acc[4] = {0, 0, 0, 0};
            for (const Tap& tap : cols[i]) {
                const std::uint8_t* p = s + static_cast<std::size_t>(tap.index) * 4;
                acc[0] += p[0] * tap.weight;
                acc[1] += p[1] * tap.weight;
                acc[2] += p[2] * tap.weight;
                acc[3] += p[3] * tap.weight;
            }
            std::copy(acc, acc + 4, row.begin() + static_cast<std::ptrdiff_t>(i) * 4);
        }
        cache.emplace_back(y, std::move(row));
        return cache.back().second;
    };

    std::vector<float> acc(static_cast<std::size_t>(dst_w) * 4);
    for (std::uint32_t k = 0; k < dst_h; ++k) {
        // Each output row's taps are in ascending source order, and their first index never
        // decreases from row to row, so rows below it are evicted for good.
        const auto& taps = rows[k];
        while (!cache.empty() && cache.front().first < taps.front().index) cache.pop_front();
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (const Tap& tap : taps) {
            const std::vector<float>& r = hrow(tap.index);
            for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += r[i] * tap.weight;
        }
        std::uint8_t* o = out.data() + static_cast<std::size_t>(k) * dst_w * 4;
        for (std::size_t i = 0; i < acc.size(); ++i) {
            // Rounds to nearest and clamps, since float weight sums can land just outside 0..255.
            o[i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
        }
    }
    return out;
}

}  // namespace quorvelin
