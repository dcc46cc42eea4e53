// Image files made to hurt: headers claiming huge sizes over a few bytes of data, damaged
// JPEG data, empty images and special files. Each is refused at once with a clear text.

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pixel_store/image_probe.h"
#include "pixel_store/image_reader.h"
#include "pixel_store/pixel_store.h"
#include "pixel_store/png_header.h"
#include "pixel_store/test_images.h"

namespace quorvelin {
namespace {

using testing::ScratchDir;

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// A PNG of the given header over `raw` bytes of (filtered) image data, deflated.
std::vector<std::uint8_t> png_bytes(std::uint32_t width, std::uint32_t height, int color_type,
                                    const std::vector<std::uint8_t>& raw) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, static_cast<std::uint8_t>(color_type), 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(size);
    compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    packed.resize(size);
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", {});
    return out;
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    testing::write_text(path, std::string(bytes.begin(), bytes.end()));
}

// The header claims 2147483647 x 1 RGBA pixels over 69 bytes of file: the size is read from
// the header alone, and the load and the probe refuse the file before allocating for it.
TEST(HostileImages, TinyPngClaimingAHugeImage) {
    ScratchDir dir;
    const auto file = dir.path / "huge.png";
    const auto bytes = png_bytes(2147483647u, 1, 6, {0, 1, 2, 3});
    ASSERT_EQ(bytes.size(), 69u);
    write_bytes(file, bytes);

    auto size = probe_dimensions(file);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->width, 2147483647u);
    EXPECT_EQ(size->height, 1u);

    const std::string refused = "无法打开图片: PNG image data too short: 12 bytes of compressed data cannot hold "
                                "2147483647×1 pixels";
    auto store = load_pixel_store(file, {});
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), refused);
    auto probed = run_probe_job(file.string(), {});
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(), refused);
}

// The ratio test allows the best compression deflate can reach: a large image of one colour
// still loads.
TEST(HostileImages, HighlyCompressedPngStillLoads) {
    ScratchDir dir;
    const auto file = dir.path / "flat.png";
    const std::uint32_t w = 2048, h = 2048;
    std::vector<std::uint8_t> raw((std::size_t{w} * 4 + 1) * h, 0);
    const auto bytes = png_bytes(w, h, 6, raw);
    ASSERT_LT(bytes.size() * 1000, raw.size());  // well over 1000:1
    write_bytes(file, bytes);
    auto store = load_pixel_store(file, {});
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->get_pixel(w - 1, h - 1), 0u);
}

TEST(HostileImages, PngDataCheckCountsOnlyImageData) {
    PngHeader header{1000, 1000, 8, 6, 0};  // 4,000,000 bytes of pixels
    EXPECT_FALSE(png_data_can_hold(header, 3000));
    EXPECT_TRUE(png_data_can_hold(header, 3900));
    header.color_type = 0;  // grey, 1,000,000 bytes
    EXPECT_TRUE(png_data_can_hold(header, 1000));
    // Sizes whose bit count does not fit 64 bits.
    EXPECT_FALSE(png_data_can_hold(PngHeader{0x7fffffffu, 0x7fffffffu, 16, 6, 0}, 0xffffffffull));
}

TEST(HostileImages, PngHeaderFailures) {
    const auto good = png_bytes(3, 2, 6, std::vector<std::uint8_t>(26, 0));
    struct Case {
        std::size_t offset;  // byte changed (IHDR data starts at 16)
        std::uint8_t value;
        const char* error;
    };
    const Case cases[] = {
        {0, 0x88, "Not a PNG file"},
        {16 + 3, 0, "IHDR: CRC error"},  // width changed without its CRC
        {29, 0, "IHDR: CRC error"},
    };
    for (const auto& c : cases) {
        auto bytes = good;
        bytes[c.offset] = c.value;
        EXPECT_EQ(parse_png_header(bytes.data(), bytes.size()).error(), c.error) << c.offset;
    }
    EXPECT_EQ(parse_png_header(good.data(), 20).error(), "Read Error");
    EXPECT_EQ(png_bytes(0, 2, 6, {}).size(), 8u + 25 + 12 + 12 + 8);
    const auto zero = png_bytes(0, 2, 6, {});
    EXPECT_EQ(parse_png_header(zero.data(), zero.size()).error(), "Image width is zero in IHDR");
    const auto depth = png_bytes(3, 2, 5, {});
    EXPECT_EQ(parse_png_header(depth.data(), depth.size()).error(), "Invalid color type/bit depth combination in IHDR");
    auto parsed = parse_png_header(good.data(), good.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->width, 3u);
    EXPECT_EQ(parsed->height, 2u);
}

// A JPEG cut short or with a marker in its data decodes only with filler: it is an error.
TEST(HostileImages, DamagedJpegIsAnError) {
    ScratchDir dir;
    std::vector<std::uint8_t> pixels(64 * 64 * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37 + i / 191);
    const auto good = dir.path / "good.jpg";
    testing::write_jpeg(good, 64, 64, 3, pixels, 90);
    const auto bytes = testing::read_file(good);
    ASSERT_TRUE(load_pixel_store(good, {}).ok());

    auto truncated = bytes;
    truncated.resize(bytes.size() * 2 / 3);
    auto marked = bytes;
    marked[bytes.size() * 2 / 3] = 0xff;
    marked[bytes.size() * 2 / 3 + 1] = 0xd9;  // an end marker inside the image data
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    const Case cases[] = {
        {"truncated.jpg", truncated, "无法打开图片: Premature end of JPEG file"},
        {"marked.jpg", marked, "无法打开图片: Corrupt JPEG data: premature end of data segment"},
    };
    for (const auto& c : cases) {
        const auto file = dir.path / c.name;
        write_bytes(file, c.bytes);
        EXPECT_TRUE(probe_dimensions(file).ok()) << c.name;  // the header is sound
        auto store = load_pixel_store(file, {});
        ASSERT_FALSE(store) << c.name;
        EXPECT_EQ(store.error(), c.error);
        auto probed = run_probe_job(file.string(), {});
        ASSERT_FALSE(probed) << c.name;
        EXPECT_EQ(probed.error(), c.error);
    }
}

TEST(HostileImages, EmptyImagesAreRefused) {
    ScratchDir dir;
    const auto file = dir.path / "empty.gif";
    // Logical screen 0 x 5, no image.
    const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 5, 0, 0, 0, 0, ';'};
    write_bytes(file, gif);
    EXPECT_EQ(probe_dimensions(file).error(), "无法读取图片尺寸: image width or height is 0 (0×5)");
    EXPECT_EQ(load_pixel_store(file, {}).error(), "无法读取图片尺寸: image width or height is 0 (0×5)");
    EXPECT_EQ(run_probe_job(file.string(), {}).error(), "无法读取图片尺寸: image width or height is 0 (0×5)");
}

// A FIFO would never answer and a device would be read without end: only regular files open.
TEST(HostileImages, OnlyRegularFilesAreOpened) {
    ScratchDir dir;
    const auto fifo = dir.path / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero")}) {
        EXPECT_EQ(probe_dimensions(path).error(), "无法打开图片: not a regular file") << path;
        EXPECT_EQ(load_pixel_store(path, {}).error(), "无法打开图片: not a regular file") << path;
        EXPECT_EQ(run_probe_job(path.string(), {}).error(), "无法打开图片: not a regular file") << path;
        EXPECT_FALSE(is_png_file("/dev/zero"));
    }
    EXPECT_EQ(probe_dimensions(dir.path).error(), "无法打开图片: Is a directory");
}

}  // namespace
}  // namespace quorvelin
