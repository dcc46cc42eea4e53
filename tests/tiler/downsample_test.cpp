/*
 * Checks the 2 x 2 reduction of pixels to half-size tiles and the assembly of a parent tile from
 * its children's halves. reduce_block averages four RGBA pixels, weighting colour by alpha, and
 * tells whether anything visible is left. reduce_tile applies it over a whole tile, and
 * assemble_parent places up to four halves as quadrants, clearing the quadrants whose child is
 * missing.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tiler/downsample.h"

namespace quorvelin {
namespace {

using Px = std::array<std::uint8_t, 4>;

struct BlockCase {
    const char* name;
    Px p0, p1, p2, p3;
    bool stored;
    Px expected;
};

TEST(Downsample, AlphaWeightedBlocks) {
    // Alpha is the plain mean of the four, rounded half up, and colour is weighted by alpha. For
    // mixed alphas, alpha is 405 / 4 = 101, red is (100*100 + 10*255) / 405 = 31, and blue is 2550
    // / 405 = 6.
    const BlockCase cases[] = {
        {"four opaque reds", {10, 0, 0, 255}, {20, 0, 0, 255}, {30, 0, 0, 255}, {40, 0, 0, 255}, true, {25, 0, 0, 255}},
        {"one visible pixel", {200, 100, 50, 255}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, true, {200, 100, 50, 64}},
        {"two opaque, two clear", {255, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 0}, {0, 0, 0, 0}, true, {128, 0, 0, 128}},
        {"alpha 1 is stored with alpha 0", {9, 8, 7, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, true, {9, 8, 7, 0}},
        {"all clear", {5, 5, 5, 0}, {5, 5, 5, 0}, {5, 5, 5, 0}, {5, 5, 5, 0}, false, {0, 0, 0, 0}},
        {"four equal half-transparent", {33, 66, 99, 77}, {33, 66, 99, 77}, {33, 66, 99, 77}, {33, 66, 99, 77}, true,
         {33, 66, 99, 77}},
        {"mixed alphas", {100, 0, 0, 100}, {0, 200, 0, 50}, {0, 0, 0, 0}, {10, 10, 10, 255}, true, {31, 31, 6, 101}},
        {"opaque mean rounds half up", {1, 0, 0, 255}, {1, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, true,
         {1, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        // Output starts at 1s, so the all-clear case shows that it is written with zeros rather
        // than left alone.
        Px out{1, 1, 1, 1};
        EXPECT_EQ(reduce_block(c.p0.data(), c.p1.data(), c.p2.data(), c.p3.data(), out.data()), c.stored) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(Downsample, ParentFromChildHalves) {
    const std::uint32_t t = 4;
    // A child tile whose 2 x 2 blocks are each one colour: its half is those colours.
    std::vector<std::uint8_t> child(4 * t * t);
    for (std::uint32_t r = 0; r < t; ++r) {
        for (std::uint32_t c = 0; c < t; ++c) {
            std::uint8_t* p = &child[4 * (r * t + c)];
            // Red encodes each pixel's 2 x 2 block, giving 0, 1, 10 and 11, so each pixel of the
            // half shows which block it came from.
            p[0] = static_cast<std::uint8_t>(10 * (r / 2) + (c / 2));
            p[1] = 7;
            p[2] = 9;
            p[3] = 255;
        }
    }
    std::vector<std::uint8_t> half(4 * 2 * 2);
    EXPECT_TRUE(reduce_tile(child.data(), t, half.data()));
    EXPECT_EQ(half[0], 0);
    EXPECT_EQ(half[4], 1);
    EXPECT_EQ(half[8], 10);
    EXPECT_EQ(half[12], 11);

    // Only the north-east and south-west children exist: the other quadrants stay clear.
    const std::uint8_t* halves[4] = {nullptr, half.data(), half.data(), nullptr};
    // The parent is filled with 99 so that a missing child's quadrant must be written clear.
    std::vector<std::uint8_t> parent(4 * t * t, 99);
    assemble_parent(halves, t, parent.data());
    auto at = [&](std::uint32_t c, std::uint32_t r) { return &parent[4 * (r * t + c)]; };
    EXPECT_EQ(at(0, 0)[3], 0);
    EXPECT_EQ(at(1, 1)[3], 0);
    // In the north-east quadrant (columns 2 to 3, rows 0 to 1), pixel (3,1) is the half's
    // bottom-right pixel, which has red 11.
    EXPECT_EQ(at(2, 0)[0], 0);
    EXPECT_EQ(at(3, 1)[0], 11);
    EXPECT_EQ(at(0, 2)[0], 0);
    EXPECT_EQ(at(1, 3)[0], 11);
    EXPECT_EQ(at(3, 3)[3], 0);

    std::vector<std::uint8_t> clear(4 * t * t, 0);
    // A fully clear tile reduces to nothing visible and reports false.
    EXPECT_FALSE(reduce_tile(clear.data(), t, half.data()));
}

}  // namespace
}  // namespace quorvelin
