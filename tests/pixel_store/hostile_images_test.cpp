// Image files made to hurt: headers claiming huge sizes over a few bytes of data, damaged
// JPEG data, empty images and special files. Each is refused at once with a clear text.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pixel_store/image_probe.h"
#include "pixel_store/image_reader.h"
#include "pixel_store/pixel_store.h"
#include "pixel_store/png_header.h"
#include "fixtures/child_process.h"
#include "fixtures/png_chunks.h"
#include "fixtures/temp_folder.h"
#include "pixel_store/test_images.h"

namespace quorvelin {
namespace {

using test::png_signature_and_header;
using test::put_image_data_and_end;
using test::TempFolder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A PNG of the given header over `raw` bytes of (filtered) image data, deflated.
std::vector<std::uint8_t> png_bytes(std::uint32_t width, std::uint32_t height, int color_type,
                                    const std::vector<std::uint8_t>& raw, std::uint8_t bit_depth = 8,
                                    std::uint8_t interlace = 0) {
    std::vector<std::uint8_t> out =
        png_signature_and_header(width, height, bit_depth, static_cast<std::uint8_t>(color_type), interlace);
    put_image_data_and_end(out, raw, 9);
    return out;
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    testing::write_text(path, std::string(bytes.begin(), bytes.end()));
}

// The header claims 2147483647 x 1 RGBA pixels over 69 bytes of file: the size is read from
// the header alone, and the load and the probe refuse the file before allocating for it.
TEST(HostileImages, TinyPngClaimingAHugeImage) {
    TempFolder dir;
    const auto file = dir.path() / "huge.png";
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
    TempFolder dir;
    const auto file = dir.path() / "flat.png";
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
    TempFolder dir;
    std::vector<std::uint8_t> pixels(64 * 64 * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37 + i / 191);
    const auto good = dir.path() / "good.jpg";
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
        const auto file = dir.path() / c.name;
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
    TempFolder dir;
    const auto file = dir.path() / "empty.gif";
    // Logical screen 0 x 5, no image.
    const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 5, 0, 0, 0, 0, ';'};
    write_bytes(file, gif);
    EXPECT_EQ(probe_dimensions(file).error(), "无法读取图片尺寸: image width or height is 0 (0×5)");
    EXPECT_EQ(load_pixel_store(file, {}).error(), "无法读取图片尺寸: image width or height is 0 (0×5)");
    EXPECT_EQ(run_probe_job(file.string(), {}).error(), "无法读取图片尺寸: image width or height is 0 (0×5)");
}

// A FIFO would never answer and a device would be read without end: only regular files open.
TEST(HostileImages, OnlyRegularFilesAreOpened) {
    TempFolder dir;
    const auto fifo = dir.path() / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero")}) {
        EXPECT_EQ(probe_dimensions(path).error(), "无法打开图片: not a regular file") << path;
        EXPECT_EQ(load_pixel_store(path, {}).error(), "无法打开图片: not a regular file") << path;
        EXPECT_EQ(run_probe_job(path.string(), {}).error(), "无法打开图片: not a regular file") << path;
        EXPECT_FALSE(is_png_file("/dev/zero"));
    }
    EXPECT_EQ(probe_dimensions(dir.path()).error(), "无法打开图片: Is a directory");
}

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
    return 0;
}

struct Measured {
    std::uint64_t peak_growth = 0;  // the peak resident set above the one at the start
    std::string text;               // what `work` gave
};

// Runs `work` in a child process of its own and measures how far its resident set (memory
// files and mapped file pages included) rises above where it started.
Measured measure_peak(const std::function<std::string()>& work) {
    const std::string out = test::run_in_child([&] {
        const std::uint64_t start = status_bytes("VmRSS");
        const std::string text = work();
        const std::uint64_t peak = status_bytes("VmHWM");
        return std::to_string(peak > start ? peak - start : 0) + "\n" + text;
    });
    Measured m;
    const std::size_t newline = out.find('\n');
    if (newline == std::string::npos) {  // a child that died says so without one
        m.text = "the child process did not finish";
        return m;
    }
    m.peak_growth = std::stoull(out.substr(0, newline));
    m.text = out.substr(newline + 1);
    return m;
}

// 268,435,456 x 1 pixels of one bit in about 32 KB: the image is 1 GiB as RGBA, its row 32 MiB
// as stored. The probe and the load hold the row as stored, never at four bytes a pixel.
TEST(HostileImages, WideOneBitPngCostsItsStoredRow) {
    TempFolder tmp({.as_system_temp = true});
    const std::uint32_t width = 268435456u;
    std::vector<std::uint8_t> raw(1 + width / 8, 0);
    raw[1] = 0x80;        // pixel 0 white
    raw.back() = 0x01;    // the last pixel white
    const auto bytes = png_bytes(width, 1, 0, raw, 1);
    std::vector<std::uint8_t>().swap(raw);
    ASSERT_LT(bytes.size(), 40000u);
    const auto file = tmp.path() / "wide.png";
    write_bytes(file, bytes);
    constexpr std::uint64_t kBound = std::uint64_t{256} << 20;

    const Measured probe = measure_peak([&] {
        auto probed = run_probe_job(file.string(), {});
        return probed ? std::to_string(probed->width) + "x" + std::to_string(probed->height) : probed.error();
    });
    EXPECT_EQ(probe.text, "268435456x1");
    EXPECT_LT(probe.peak_growth, kBound) << "the probe's peak grew by " << (probe.peak_growth >> 20) << " MiB";

    const Measured load = measure_peak([&] {
        auto store = load_pixel_store(file, {});
        if (!store) return store.error();
        return std::to_string(store->on_disk()) + " " + std::to_string(store->get_pixel(0, 0)) + " " +
               std::to_string(store->get_pixel(1, 0)) + " " + std::to_string(store->get_pixel(width - 2, 0)) + " " +
               std::to_string(store->get_pixel(width - 1, 0));
    });
    EXPECT_EQ(load.text, "1 4294967295 4278190080 4278190080 4294967295");
    EXPECT_LT(load.peak_growth, kBound) << "the load's peak grew by " << (load.peak_growth >> 20) << " MiB";
    EXPECT_TRUE(tmp.entries().empty());
}

// 268,435,456 x 1 pixels of one bit in about 32 KB, stored whole or interlaced (one row holds
// four passes then). The probe counts its decoder's rows against the room before it reads any:
// with 64 MiB it refuses both, and the process never grows towards the row at four bytes a
// pixel (1 GiB), nor the 100 MiB of a stored row's buffers.
TEST(HostileImages, ProbeRefusesAWideRowBeyondTheRoom) {
    TempFolder tmp({.as_system_temp = true});
    const std::uint32_t width = 268435456u;
    const std::vector<std::uint8_t> whole(1 + width / 8, 0);
    std::size_t pass_bytes = 0;  // each pass's one row: a filter byte, then its pixels' bits
    for (const std::uint32_t pixels : {width / 8, width / 8, width / 4, width / 2}) {  // passes 1, 2, 4 and 6
        pass_bytes += 1 + pixels / 8;
    }
    const std::vector<std::uint8_t> passes(pass_bytes, 0);
    const std::pair<const char*, std::vector<std::uint8_t>> files[] = {
        {"stored.png", png_bytes(width, 1, 0, whole, 1)},
        {"interlaced.png", png_bytes(width, 1, 0, passes, 1, 1)},
    };
    constexpr std::uint64_t MB = 1u << 20;
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        ASSERT_LT(bytes.size(), 40000u);
        const auto file = tmp.path() / name;
        write_bytes(file, bytes);
        const Measured probe = measure_peak([&] {
            auto probed = run_probe_job(file.string(), {}, kPixelStoreMemoryLimit, LoadRoom{64 * MB, 1024 * MB});
            return probed ? std::to_string(probed->width) + "x" + std::to_string(probed->height) : probed.error();
        });
        EXPECT_THAT(probe.text, StartsWith("图片过大，无法在当前内存中解码：268435456×1，解码需要约 "));
        EXPECT_THAT(probe.text, HasSubstr("，当前可用约 64 MB"));
        EXPECT_LT(probe.peak_growth, 32 * MB) << "the probe's peak grew by " << (probe.peak_growth >> 20) << " MiB";
    }
    EXPECT_TRUE(tmp.entries().empty());
}

// A JPEG whose frame header is changed to claim `side` x `side` pixels.
std::vector<std::uint8_t> jpeg_claiming(const std::filesystem::path& dir, bool progressive, std::uint16_t side) {
    std::vector<std::uint8_t> pixels(64 * 64 * 3, 0x80);
    const auto made = dir / "made.jpg";
    testing::write_jpeg(made, 64, 64, 3, pixels, 90, progressive);
    auto bytes = testing::read_file(made);
    for (std::size_t i = 2; i + 9 < bytes.size(); ++i) {
        if (bytes[i] == 0xff && (bytes[i + 1] == 0xc0 || bytes[i + 1] == 0xc2)) {
            // Marker, length (2), precision (1), height (2), width (2).
            bytes[i + 5] = bytes[i + 7] = static_cast<std::uint8_t>(side >> 8);
            bytes[i + 6] = bytes[i + 8] = static_cast<std::uint8_t>(side);
            break;
        }
    }
    return bytes;
}

// What a decode needs against what the process may use: a progressive JPEG keeps the
// coefficients of its whole image, so a small file claiming 65500 x 65500 pixels needs about
// 25 GB. It is refused before anything is allocated; the temporary folder's room is checked
// before a temporary file is made.
TEST(HostileImages, DecodesBeyondTheRoomAreRefused) {
    TempFolder tmp({.as_system_temp = true});
    constexpr std::uint64_t GB = std::uint64_t{1} << 30;
    struct Case {
        const char* name;
        bool progressive;
        std::uint16_t side;
        LoadRoom room;
        const char* error_start;  // empty: loads
    };
    const Case cases[] = {
        {"progressive 65500", true, 65500, {2 * GB, 1024 * GB}, "图片过大，无法在当前内存中解码：65500×65500，解码需要约 "},
        {"progressive 64, little memory", true, 64, {std::uint64_t{64} << 10, 1024 * GB},
         "图片过大，无法在当前内存中解码：64×64，解码需要约 "},
        {"progressive 64", true, 64, {GB, GB}, ""},
        {"baseline 65500, small folder", false, 65500, {2 * GB, GB}, "临时目录空间不足：需要约 16366 MB，可用约 1024 MB"},
    };
    for (const Case& c : cases) {
        const auto file = tmp.path() / (std::string(c.name) + ".jpg");
        write_bytes(file, jpeg_claiming(tmp.path(), c.progressive, c.side));
        auto size = probe_dimensions(file);
        ASSERT_TRUE(size) << c.name << ": " << size.error();
        EXPECT_EQ(size->width, c.side) << c.name;
        auto store = load_pixel_store(file, {}, kPixelStoreMemoryLimit, false, c.room);
        if (*c.error_start == '\0') {
            EXPECT_TRUE(store) << c.name << ": " << store.error();
            continue;
        }
        ASSERT_FALSE(store) << c.name;
        EXPECT_THAT(store.error(), StartsWith(c.error_start)) << c.name;
        if (c.room.memory == 2 * GB && c.progressive) {
            EXPECT_THAT(store.error(), HasSubstr("，当前可用约 2048 MB"));
        }
        EXPECT_TRUE(tmp.entries().empty()) << c.name;
        EXPECT_EQ(tmp.mapped_temp_files(), 0) << c.name;
    }
}

// A GIF of a few dozen bytes whose screen claims 65535 x 65535 pixels over one 1 x 1 frame: its
// canvas (16 GiB) is refused before anything is written when the temporary folder cannot hold
// it.
TEST(HostileImages, GifCanvasBeyondTheTemporaryFolderIsRefused) {
    TempFolder tmp({.as_system_temp = true});
    const auto file = tmp.path() / "screen.gif";
    testing::GifParams gif;
    gif.screen_width = 65535;
    gif.screen_height = 65535;
    gif.width = 1;
    gif.height = 1;
    gif.palette = {0, 0, 0, 255, 255, 255};
    gif.indices = {1};
    testing::write_gif(file, gif);
    ASSERT_LT(testing::read_file(file).size(), 64u);
    constexpr std::uint64_t GB = std::uint64_t{1} << 30;
    auto store = load_pixel_store(file, {}, kPixelStoreMemoryLimit, true, LoadRoom{GB, GB});
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), "临时目录空间不足：需要约 16384 MB，可用约 1024 MB");
    EXPECT_TRUE(tmp.entries().empty());
}

}  // namespace
}  // namespace quorvelin
