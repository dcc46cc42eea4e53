// Wide PNG rows are read as stored and converted to RGBA by the reader itself: every colour
// type, depth and transparency gives the pixels the decoder's own conversion gives.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pixel_store/png_rows.h"
#include "fixtures/png_chunks.h"
#include "fixtures/temp_folder.h"
#include "pixel_store/test_images.h"

namespace quorvelin {
namespace {

using test::png_signature_and_header;
using test::put_chunk;
using test::put_image_data_and_end;
using test::TempFolder;

struct PngCase {
    int color_type;
    int depth;
    std::vector<std::uint8_t> trns;  // the tRNS chunk's data, empty for none
};

int channels(int color_type) {
    switch (color_type) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;
    }
}

// The stored bytes of a grey or RGB tRNS key at depth 8 or 16 (8-bit samples are the low byte).
std::vector<std::uint8_t> key_pixel(const PngCase& c) {
    if (c.depth == 16) return c.trns;
    std::vector<std::uint8_t> pixel;
    for (std::size_t i = 1; i < c.trns.size(); i += 2) pixel.push_back(c.trns[i]);
    return pixel;
}

// A PNG of random rows, filter 0. With a grey or RGB key at depth 8 or 16, every seventh pixel
// of each row is the key, so that it matches.
std::vector<std::uint8_t> random_png(const PngCase& c, std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const std::size_t row_bytes = (std::size_t{width} * channels(c.color_type) * c.depth + 7) / 8;
    const bool keyed = !c.trns.empty() && (c.color_type == 0 || c.color_type == 2) && c.depth >= 8;
    const std::vector<std::uint8_t> key = keyed ? key_pixel(c) : std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        const std::size_t start = raw.size();
        for (std::size_t i = 0; i < row_bytes; ++i) raw.push_back(static_cast<std::uint8_t>(rng()));
        for (std::size_t x = y % 7; keyed && x < width; x += 7) {
            std::copy(key.begin(), key.end(), raw.begin() + static_cast<std::ptrdiff_t>(start + x * key.size()));
        }
        // A pixel differing from the key in its low byte only stays opaque.
        if (keyed && c.depth == 16 && width > 3) {
            std::copy(key.begin(), key.end(), raw.begin() + static_cast<std::ptrdiff_t>(start + 3 * key.size()));
            raw[start + 3 * key.size() + 1] ^= 1;
        }
    }
    std::vector<std::uint8_t> out = png_signature_and_header(width, height, static_cast<std::uint8_t>(c.depth),
                                                             static_cast<std::uint8_t>(c.color_type));
    if (c.color_type == 3) {
        // Fewer entries than the depth can index: indices past the palette occur.
        std::vector<std::uint8_t> plte;
        const int entries = c.depth == 1 ? 2 : (1 << c.depth) * 3 / 4;
        for (int i = 0; i < entries * 3; ++i) plte.push_back(static_cast<std::uint8_t>(rng()));
        put_chunk(out, "PLTE", plte);
    }
    if (!c.trns.empty()) put_chunk(out, "tRNS", c.trns);
    put_image_data_and_end(out, raw, 6);
    return out;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Every row of `path` as RGBA, by a reader converting rows itself above `wide_row_bytes`.
std::vector<std::uint8_t> read_rows(const std::filesystem::path& path, std::uint64_t wide_row_bytes, bool* converted) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    PngRowReader png;
    EXPECT_TRUE(png.open(file.get(), wide_row_bytes).ok());
    *converted = png.converts_rows();
    std::vector<std::uint8_t> rgba(std::size_t{png.width()} * png.height() * 4);
    for (std::uint32_t y = 0; y < png.height(); ++y) {
        EXPECT_TRUE(png.read_row(rgba.data() + std::size_t{y} * png.width() * 4).ok());
    }
    return rgba;
}

TEST(PngRows, OwnConversionMatchesTheDecoders) {
    // The first pixel of each row is random: a key of {0, v} hits when the data repeats it.
    const std::vector<PngCase> cases = {
        {0, 1, {}}, {0, 2, {}}, {0, 4, {}}, {0, 8, {}}, {0, 16, {}},
        // Grey keys: the bits above a low depth are ignored (0xff01 is 1 at 1 bit).
        {0, 1, {0xff, 0x01}}, {0, 2, {0x00, 0x02}}, {0, 4, {0x10, 0x07}}, {0, 8, {0x00, 0x9c}}, {0, 16, {0x12, 0x34}},
        {2, 8, {}}, {2, 16, {}}, {2, 8, {0x01, 0x10, 0x00, 0x20, 0x00, 0x30}}, {2, 16, {0xab, 0xcd, 0x00, 0x01, 0x80, 0x00}},
        {3, 1, {}}, {3, 2, {}}, {3, 4, {}}, {3, 8, {}},
        {3, 1, {0x00}}, {3, 2, {0x40, 0x00}}, {3, 4, {0x00, 0x7f, 0xff}}, {3, 8, {0x10, 0x20, 0x30, 0x40, 0x50}},
        {4, 8, {}}, {4, 16, {}}, {6, 8, {}}, {6, 16, {}},
    };
    TempFolder dir;
    std::uint32_t seed = 1;
    for (const PngCase& c : cases) {
        const std::string name = "ct" + std::to_string(c.color_type) + "_d" + std::to_string(c.depth) + "_t" +
                                 std::to_string(c.trns.size());
        const PngCase& made = c;
        const auto path = dir.path() / (name + ".png");
        const auto bytes = random_png(c, 61, 7, seed++);
        testing::write_text(path, std::string(bytes.begin(), bytes.end()));

        bool converted = false;
        const auto decoders = read_rows(path, UINT64_MAX, &converted);
        EXPECT_FALSE(converted) << name;
        const auto own = read_rows(path, 0, &converted);
        EXPECT_TRUE(converted) << name;
        EXPECT_EQ(own, decoders) << name;
        if (!made.trns.empty() && c.color_type != 3 && c.depth >= 8) {
            int transparent = 0;
            for (std::size_t i = 3; i < own.size(); i += 4) transparent += own[i] == 0 ? 1 : 0;
            EXPECT_GE(transparent, 7 * 8) << name << ": the key matches every seventh pixel";
            if (c.depth == 16) {
                EXPECT_EQ(own[3 * 4 + 3], 255) << name;
            }
        }

        // Parts of a row, at any offset, are the same pixels.
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
        PngRowReader png;
        ASSERT_TRUE(png.open(file.get(), 0).ok());
        ASSERT_TRUE(png.next_row().ok());
        std::vector<std::uint8_t> part(4 * 13);
        png.pixels(29, 13, part.data());
        EXPECT_TRUE(std::equal(part.begin(), part.end(), decoders.begin() + 29 * 4)) << name;
    }
}

// An interlaced image is never read as stored (Adam7 gives partial rows pass after pass).
TEST(PngRows, InterlacedImagesKeepTheDecodersConversion) {
    TempFolder dir;
    testing::PngParams params;
    params.width = 9;
    params.height = 9;
    params.color_type = 0;
    params.bit_depth = 8;
    params.interlaced = true;
    params.rows.assign(81, 7);
    const auto path = dir.path() / "adam7.png";
    testing::write_png(path, params);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    PngRowReader png;
    ASSERT_TRUE(png.open(file.get(), 0).ok());
    EXPECT_FALSE(png.converts_rows());
    std::vector<std::uint8_t> rgba(81 * 4);
    ASSERT_TRUE(png.read_image(rgba.data()).ok());
    EXPECT_EQ(rgba[0], 7);
    EXPECT_EQ(rgba[3], 255);
}

}  // namespace
}  // namespace quorvelin
