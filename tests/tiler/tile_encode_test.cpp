/*
 * Tests the tile encoders: mapping a format name to a file extension, PNG and WebP output that
 * decodes back to exactly the input RGBA, compositing onto white for JPEG, and JPEG output whose
 * quality is clamped and whose frame uses no chroma subsampling. Each encoder takes a pointer to
 * t*t RGBA pixels, the tile side and an output byte vector, and returns success. The tests check
 * that output by decoding it with libpng or libwebp, or by scanning the JPEG markers by hand.
 */
#include <gtest/gtest.h>

#include <png.h>
#include <webp/decode.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "tiler/tile_encode.h"

namespace quorvelin {
namespace {

// Builds a t-by-t RGBA tile whose channels vary with x and y; the casts wrap modulo 256, so at x =
// 100 red is 300 mod 256 = 44.
std::vector<std::uint8_t> sample_tile(std::uint32_t t) {
    std::vector<std::uint8_t> rgba(4 * t * t);
    for (std::uint32_t k = 0; k < t * t; ++k) {
        const std::uint32_t x = k % t, y = k / t;
        rgba[4 * k] = static_cast<std::uint8_t>(x * 3);
        rgba[4 * k + 1] = static_cast<std::uint8_t>(y * 5 + x);
        rgba[4 * k + 2] = static_cast<std::uint8_t>((x * y) & 255);
        // Columns 0 to 19 have alpha 0 but nonzero RGB, so an encoder that changes colour under
        // clear pixels makes the WebP comparison fail.
        rgba[4 * k + 3] = static_cast<std::uint8_t>(x < 20 ? 0 : (x + y) & 255);  // colour under clear pixels
    }
    return rgba;
}

// Only case-insensitive ASCII jpeg, jpg and webp map to another extension; spaces, full-width
// letters, an empty name or an unknown format fall back to png.
TEST(TileEncode, FormatChoiceAndExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"png", "png"}, {"JPEG", "jpg"}, {"jpg", "jpg"}, {"Jpeg", "jpg"}, {"WEBP", "webp"},
        {" jpg", "png"}, {"gif", "png"}, {"", "png"}, {"jpeg ", "png"}, {"ＪＰＧ", "png"},
    };
    for (auto [format, ext] : cases) EXPECT_EQ(tile_extension(std::string_view(format)), ext) << format;
}

// Map-like, flat, and incompressible noise (stored blocks) tiles of both sizes decode to the
// same pixels through libpng, which checks the chunk CRCs and the zlib stream's Adler-32.
TEST(TileEncode, PngIsEightBitRgbaAndLossless) {
    for (const std::uint32_t t : {256u, 512u}) {
        std::vector<std::uint8_t> flat(std::size_t{4} * t * t, 0);
        std::vector<std::uint8_t> noise(std::size_t{4} * t * t);
        // A linear congruential generator fills the noise tile the same way on every run; the top
        // byte is taken because the low bits of such a generator have short periods.
        std::uint32_t state = 12345;
        for (auto& b : noise) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(state >> 24);
        }
        for (const auto& [name, rgba] : {std::pair{"sample", sample_tile(t)}, std::pair{"flat", flat},
                                         std::pair{"noise", noise}}) {
            std::vector<std::uint8_t> file;
            ASSERT_TRUE(encode_png(rgba.data(), t, file)) << name << " " << t;
            // 33 bytes cover the 8-byte signature and the whole IHDR chunk (4 length, 4 type, 13
            // data, 4 CRC), so offsets 24, 25 and 28 are IHDR's bit depth, colour type and
            // interlace fields.
            ASSERT_GT(file.size(), 33u);
            EXPECT_EQ(file[24], 8);  // bit depth
            EXPECT_EQ(file[25], 6);  // colour type: RGBA
            EXPECT_EQ(file[28], 0);  // no interlace
            png_image image{};
            image.version = PNG_IMAGE_VERSION;
            ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size())) << name << " " << t;
            EXPECT_EQ(image.width, t);
            // Asking for PNG_FORMAT_RGBA gets 4 bytes per pixel back, so the buffer compares byte
            // for byte with the input.
            image.format = PNG_FORMAT_RGBA;
            std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
            ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr))
                << name << " " << t << ": " << image.message;
            EXPECT_EQ(decoded, rgba) << name << " " << t;
            if (std::string(name) == "flat") {
                // An all-zero tile must really be compressed: 256*256*4 = 262144 raw bytes, or 1
                // MiB at 512, have to shrink below 4 KiB.
                EXPECT_LT(file.size(), 4096u);
            }
        }
    }
}

TEST(TileEncode, WebpIsLosslessAndKeepsColourUnderClearPixels) {
    const std::uint32_t t = 256;
    const auto rgba = sample_tile(t);
    std::vector<std::uint8_t> file;
    ASSERT_TRUE(encode_webp(rgba.data(), t, file));
    int w = 0, h = 0;
    std::uint8_t* decoded = WebPDecodeRGBA(file.data(), file.size(), &w, &h);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(std::vector<std::uint8_t>(decoded, decoded + 4 * t * t), rgba);
    // WebPDecodeRGBA allocates the decoded buffer, and WebPFree releases it.
    WebPFree(decoded);
}

TEST(TileEncode, JpegFlattensOnWhite) {
    struct Case {
        std::array<std::uint8_t, 4> in;
        std::array<std::uint8_t, 3> out;
    };
    // Each channel is c*a/255 + 255*(255-a)/255, rounded to nearest: for {200,100,50,64} red is
    // 61505/255 = 241.2 giving 241, and blue is 51905/255 = 203.55 giving 204.
    const Case cases[] = {
        {{0, 0, 0, 0}, {255, 255, 255}},
        {{255, 0, 0, 128}, {255, 127, 127}},
        {{200, 100, 50, 64}, {241, 216, 204}},
        {{12, 34, 56, 255}, {12, 34, 56}},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 3> rgb{};
        flatten_on_white(c.in.data(), rgb.data());
        EXPECT_EQ(rgb, c.out);
    }
}

// Finds the baseline frame header and returns its component sampling bytes.
std::vector<std::uint8_t> sof0_sampling(const std::vector<std::uint8_t>& jpeg) {
    // The scan starts after the 2-byte SOI and takes the first FF C0 byte pair without parsing
    // segment lengths.
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            // After the marker come length (2), precision (1), height (2) and width (2), so offset
            // 9 is the component count; each 3-byte entry is id, sampling, table, putting sampling
            // at 11 + 3c.
            const std::size_t n = jpeg[i + 9];
            std::vector<std::uint8_t> out;
            for (std::size_t c = 0; c < n; ++c) out.push_back(jpeg[i + 11 + 3 * c]);
            return out;
        }
    }
    // Empty when no baseline header is found, which fails the comparison in the test.
    return {};
}

TEST(TileEncode, JpegIsBaselineFourFourFourWithClampedQuality) {
    const std::uint32_t t = 256;
    const auto rgba = sample_tile(t);
    // Quality 0 must give the same bytes as 1 and 255 the same as 100, while 85 must differ from
    // 100 so the argument is shown to matter.
    std::vector<std::uint8_t> q0, q1, q100, q255, q85;
    ASSERT_TRUE(encode_jpeg(rgba.data(), t, 0, q0));
    ASSERT_TRUE(encode_jpeg(rgba.data(), t, 1, q1));
    ASSERT_TRUE(encode_jpeg(rgba.data(), t, 100, q100));
    ASSERT_TRUE(encode_jpeg(rgba.data(), t, 255, q255));
    ASSERT_TRUE(encode_jpeg(rgba.data(), t, 85, q85));
    EXPECT_EQ(q0, q1);
    EXPECT_EQ(q255, q100);
    EXPECT_NE(q85, q100);
    EXPECT_EQ(q85[0], 0xFF);
    EXPECT_EQ(q85[1], 0xD8);
    // SOI (FF D8), then the APP0 marker and its two length bytes, place the identifier's first
    // letter at offset 6.
    EXPECT_EQ(q85[6], 'J');  // JFIF marker segment first
    // 0x11 for all three components means 1x1 sampling for Y, Cb and Cr, that is 4:4:4.
    EXPECT_EQ(sof0_sampling(q85), (std::vector<std::uint8_t>{0x11, 0x11, 0x11}));
}

}  // namespace
}  // namespace quorvelin
