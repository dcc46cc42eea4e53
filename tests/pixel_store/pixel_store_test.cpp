#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include "pixel_store/codecs.h"
#include "pixel_store/scratch_file.h"
#include "pixel_store/image_reader.h"
#include "pixel_store/pixel_store.h"
#include "platform/folders.h"
#include "fixtures/child_process.h"
#include "fixtures/temp_folder.h"
#include "pixel_store/test_images.h"

namespace quorvelin {
namespace {

using testing::GifParams;
using testing::PngParams;
using test::run_in_child;
using test::TempFolder;

static_assert(kPixelStoreMemoryLimit == 8192ull * 16384 * 4, "512 MiB: exactly 8192 x 16384 RGBA pixels");

struct Report {
    std::string message;
    double fraction;
    bool operator==(const Report& o) const { return message == o.message && fraction == o.fraction; }
};
std::ostream& operator<<(std::ostream& os, const Report& r) { return os << "(" << r.fraction << ", " << r.message << ")"; }

struct Recorder {
    std::vector<Report> reports;
    LoadProgress fn() {
        return [this](const std::string& m, double f) { reports.push_back({m, f}); };
    }
};

// RGBA test pattern: every pixel different.
std::vector<std::uint8_t> pattern_rgba(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* q = &p[(static_cast<std::size_t>(y) * w + x) * 4];
            q[0] = static_cast<std::uint8_t>(x * 7 + y);
            q[1] = static_cast<std::uint8_t>(y * 5);
            q[2] = static_cast<std::uint8_t>(x ^ y);
            q[3] = static_cast<std::uint8_t>(255 - x);
        }
    }
    return p;
}

std::vector<std::uint8_t> store_bytes(const PixelStore& s) {
    return std::vector<std::uint8_t>(s.data(), s.data() + static_cast<std::size_t>(s.width()) * s.height() * 4);
}

std::uint32_t packed(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return r | (g << 8) | (b << 16) | (static_cast<std::uint32_t>(a) << 24);
}

// Each PNG colour type and depth gives the same RGBA, in memory and streamed to disk.
TEST(PixelStoreLoad, PngColourTypesInMemoryAndOnDisk) {
    TempFolder tmp({.as_system_temp = true});
    struct Case {
        const char* name;
        PngParams params;
        std::vector<std::uint32_t> expected;  // packed pixels, row by row
    };
    std::vector<Case> cases;
    cases.push_back({"rgba8", {2, 1, PNG_COLOR_TYPE_RGBA, 8, false, {1, 2, 3, 4, 5, 6, 7, 8}, {}, {}},
                     {packed(1, 2, 3, 4), packed(5, 6, 7, 8)}});
    cases.push_back({"rgb8", {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {1, 2, 3, 5, 6, 7}, {}, {}},
                     {packed(1, 2, 3, 255), packed(5, 6, 7, 255)}});
    cases.push_back({"grey8", {2, 1, PNG_COLOR_TYPE_GRAY, 8, false, {9, 200}, {}, {}},
                     {packed(9, 9, 9, 255), packed(200, 200, 200, 255)}});
    cases.push_back({"grey-alpha8", {1, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {9, 100, 30, 0}, {}, {}},
                     {packed(9, 9, 9, 100), packed(30, 30, 30, 0)}});
    cases.push_back({"grey1", {3, 1, PNG_COLOR_TYPE_GRAY, 1, false, {0b10100000}, {}, {}},
                     {packed(255, 255, 255, 255), packed(0, 0, 0, 255), packed(255, 255, 255, 255)}});
    cases.push_back({"rgb16", {1, 1, PNG_COLOR_TYPE_RGB, 16, false, {0x12, 0x34, 0xab, 0xcd, 0xff, 0x00}, {}, {}},
                     {packed(0x12, 0xab, 0xff, 255)}});
    // A palette with a transparency chunk: each entry takes its alpha from the chunk, entries
    // past the chunk's end are opaque.
    cases.push_back({"palette-trns",
                     {3, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {0, 1, 2}, {10, 20, 30, 40, 50, 60, 70, 80, 90}, {0, 128}},
                     {packed(10, 20, 30, 0), packed(40, 50, 60, 128), packed(70, 80, 90, 255)}});
    {
        PngParams interlaced{13, 9, PNG_COLOR_TYPE_RGBA, 8, true, pattern_rgba(13, 9), {}, {}};
        std::vector<std::uint32_t> expected;
        for (std::size_t i = 0; i < interlaced.rows.size(); i += 4) {
            expected.push_back(packed(interlaced.rows[i], interlaced.rows[i + 1], interlaced.rows[i + 2],
                                      interlaced.rows[i + 3]));
        }
        cases.push_back({"interlaced", interlaced, expected});
    }

    for (const auto& c : cases) {
        const auto file = tmp.path() / (std::string(c.name) + ".png");
        testing::write_png(file, c.params);
        for (std::uint64_t limit : {kPixelStoreMemoryLimit, std::uint64_t{0}}) {
            auto store = load_pixel_store(file, {}, limit);
            ASSERT_TRUE(store) << c.name << ": " << store.error();
            EXPECT_EQ(store->on_disk(), limit == 0) << c.name;
            ASSERT_EQ(store->width(), c.params.width);
            ASSERT_EQ(store->height(), c.params.height);
            std::vector<std::uint32_t> got;
            for (std::uint32_t y = 0; y < store->height(); ++y) {
                for (std::uint32_t x = 0; x < store->width(); ++x) got.push_back(store->get_pixel(x, y));
            }
            EXPECT_EQ(got, c.expected) << c.name << " limit " << limit;
        }
    }
    EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());
}

TEST(PixelStoreLoad, OtherFormats) {
    TempFolder tmp({.as_system_temp = true});
    const auto& dir = tmp.path();
    // WebP lossless round-trips exactly.
    const auto rgba = pattern_rgba(17, 5);
    testing::write_webp_lossless(dir / "a.webp", 17, 5, rgba);
    // JPEG of one flat colour decodes to (almost) that colour, opaque.
    std::vector<std::uint8_t> rgb(16 * 8 * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 200, rgb[i + 1] = 100, rgb[i + 2] = 50;
    testing::write_jpeg(dir / "a.jpg", 16, 8, 3, rgb, 100);
    testing::write_jpeg(dir / "grey.jpg", 8, 8, 1, std::vector<std::uint8_t>(64, 77), 100);
    std::vector<std::uint8_t> cmyk(8 * 8 * 4, 255);
    for (std::size_t i = 0; i < cmyk.size(); i += 4) cmyk[i] = 0;  // full cyan ink
    testing::write_jpeg(dir / "cmyk.jpg", 8, 8, 4, cmyk, 100);
    // GIF: the first frame at its offset on a transparent screen; the transparent index gets alpha 0.
    GifParams gif;
    gif.screen_width = 4;
    gif.screen_height = 3;
    gif.left = 1;
    gif.top = 1;
    gif.width = 2;
    gif.height = 2;
    gif.palette = {255, 0, 0, 0, 255, 0};
    gif.indices = {0, 1, 1, 0};
    gif.transparent = 1;
    testing::write_gif(dir / "a.gif", gif);

    for (std::uint64_t limit : {kPixelStoreMemoryLimit, std::uint64_t{0}}) {
        auto webp = load_pixel_store(dir / "a.webp", {}, limit);
        ASSERT_TRUE(webp) << webp.error();
        EXPECT_EQ(webp->on_disk(), limit == 0);
        EXPECT_EQ(store_bytes(webp.value()), rgba);

        auto jpeg = load_pixel_store(dir / "a.jpg", {}, limit);
        ASSERT_TRUE(jpeg) << jpeg.error();
        EXPECT_EQ(jpeg->width(), 16u);
        EXPECT_EQ(jpeg->height(), 8u);
        const std::uint32_t p = jpeg->get_pixel(15, 7);
        EXPECT_NEAR(p & 0xff, 200, 2);
        EXPECT_NEAR((p >> 8) & 0xff, 100, 2);
        EXPECT_NEAR((p >> 16) & 0xff, 50, 2);
        EXPECT_EQ(p >> 24, 255u);

        auto grey = load_pixel_store(dir / "grey.jpg", {}, limit);
        ASSERT_TRUE(grey) << grey.error();
        EXPECT_EQ(grey->get_pixel(3, 3), packed(77, 77, 77, 255));

        auto cyan = load_pixel_store(dir / "cmyk.jpg", {}, limit);
        ASSERT_TRUE(cyan) << cyan.error();
        const std::uint32_t c = cyan->get_pixel(4, 4);
        EXPECT_LE(c & 0xff, 2u);
        EXPECT_GE((c >> 8) & 0xff, 253u);
        EXPECT_GE((c >> 16) & 0xff, 253u);
        EXPECT_EQ(c >> 24, 255u);

        auto g = load_pixel_store(dir / "a.gif", {}, limit);
        ASSERT_TRUE(g) << g.error();
        ASSERT_EQ(g->width(), 4u);
        ASSERT_EQ(g->height(), 3u);
        EXPECT_EQ(g->get_pixel(0, 0), 0u);
        EXPECT_EQ(g->get_pixel(1, 1), packed(255, 0, 0, 255));
        EXPECT_EQ(g->get_pixel(2, 1), packed(0, 255, 0, 0));
        EXPECT_EQ(g->get_pixel(1, 2), packed(0, 255, 0, 0));
        EXPECT_EQ(g->get_pixel(2, 2), packed(255, 0, 0, 255));
        EXPECT_EQ(g->get_pixel(3, 2), 0u);
    }
    EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());
}

TEST(PixelStoreLoad, GetPixelOutsideIsTransparent) {
    auto store = PixelStore::from_rgba(3, 2, pattern_rgba(3, 2));
    const auto rgba = pattern_rgba(3, 2);
    EXPECT_EQ(store.get_pixel(3, 0), 0u);
    EXPECT_EQ(store.get_pixel(0, 2), 0u);
    EXPECT_EQ(store.get_pixel(0xffffffffu, 0xffffffffu), 0u);
    EXPECT_EQ(store.get_pixel(2, 1), packed(rgba[20], rgba[21], rgba[22], rgba[23]));
}

// The memory limit is inclusive: exactly the limit stays in memory, one row more goes to disk.
TEST(PixelStoreLoad, MemoryLimitBoundary) {
    TempFolder tmp({.as_system_temp = true});
    const auto file = tmp.path() / "a.png";
    testing::write_png(file, {64, 32, PNG_COLOR_TYPE_RGBA, 8, false, pattern_rgba(64, 32), {}, {}});
    const std::uint64_t bytes = 64 * 32 * 4;
    auto exact = load_pixel_store(file, {}, bytes);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_FALSE(exact->on_disk());
    auto over = load_pixel_store(file, {}, bytes - 64 * 4);
    ASSERT_TRUE(over) << over.error();
    EXPECT_TRUE(over->on_disk());
    EXPECT_EQ(store_bytes(over.value()), store_bytes(exact.value()));
}

TEST(PixelStoreLoad, ProgressInMemory) {
    TempFolder dir;
    testing::write_png(dir.path() / "a.png", {3, 2, PNG_COLOR_TYPE_RGBA, 8, false, pattern_rgba(3, 2), {}, {}});
    Recorder rec;
    ASSERT_TRUE(load_pixel_store(dir.path() / "a.png", rec.fn()));
    EXPECT_THAT(rec.reports, ::testing::ElementsAre(Report{"正在读取图片信息…", 0.05}, Report{"原图 3×2（解码约 0 MB）…", 0.10},
                                                    Report{"正在解码到内存…", 0.20}, Report{"原图已加载", 1.0}));
}

// A tall PNG above the limit is streamed: a report every 512 rows and at the last row.
TEST(PixelStoreLoad, ProgressOfStreamedPng) {
    TempFolder tmp({.as_system_temp = true});
    const auto file = tmp.path() / "tall.png";
    testing::write_png(file, {2, 1100, PNG_COLOR_TYPE_GRAY, 8, false, std::vector<std::uint8_t>(2200, 7), {}, {}});
    Recorder rec;
    auto store = load_pixel_store(file, rec.fn(), 1024);
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE(store->on_disk());
    EXPECT_EQ(store->get_pixel(1, 1099), packed(7, 7, 7, 255));
    EXPECT_THAT(rec.reports,
                ::testing::ElementsAre(Report{"正在读取图片信息…", 0.05}, Report{"原图 2×1100（解码约 0 MB）…", 0.10},
                                       Report{"图片较大，使用磁盘缓存解码（约 0 MB）…", 0.15},
                                       Report{"流式解码 PNG… 1/1100", 0.2},
                                       Report{"流式解码 PNG… 513/1100", 0.2 + 0.75 * 512.0 / 1100.0},
                                       Report{"流式解码 PNG… 1025/1100", 0.2 + 0.75 * 1024.0 / 1100.0},
                                       Report{"流式解码 PNG… 1100/1100", 0.2 + 0.75 * 1099.0 / 1100.0},
                                       Report{"原图已加载（磁盘缓存）", 1.0}));
}

// A JPEG above the limit is streamed like a PNG: a report every 512 rows and at the last row.
TEST(PixelStoreLoad, ProgressOfJpegOnDisk) {
    TempFolder tmp({.as_system_temp = true});
    const auto file = tmp.path() / "a.jpg";
    testing::write_jpeg(file, 2048, 600, 1, std::vector<std::uint8_t>(2048 * 600, 128));
    Recorder rec;
    auto store = load_pixel_store(file, rec.fn(), 1024);
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE(store->on_disk());
    EXPECT_THAT(rec.reports, ::testing::ElementsAre(Report{"正在读取图片信息…", 0.05}, Report{"原图 2048×600（解码约 5 MB）…", 0.10},
                                                    Report{"图片较大，使用磁盘缓存解码（约 5 MB）…", 0.15},
                                                    Report{"流式解码 JPEG… 1/600", 0.2},
                                                    Report{"流式解码 JPEG… 513/600", 0.2 + 0.75 * 512.0 / 600.0},
                                                    Report{"流式解码 JPEG… 600/600", 0.2 + 0.75 * 599.0 / 600.0},
                                                    Report{"原图已加载（磁盘缓存）", 1.0}));
}

// A PNG with a sound header and damaged data fails with the decoder's own text, the same in
// memory and streamed, without a second decode; nothing is left in the temporary folder or
// mapped.
TEST(PixelStoreLoad, DamagedPngFailsWithTheDecodersText) {
    TempFolder tmp({.as_system_temp = true});
    const auto file = tmp.path() / "bad.png";
    testing::write_png(file, {64, 64, PNG_COLOR_TYPE_RGBA, 8, false, pattern_rgba(64, 64), {}, {}});
    auto bytes = testing::read_file(file);
    bytes.resize(bytes.size() / 2);  // cut in the middle of the image data
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    std::vector<std::string> errors;
    for (std::uint64_t limit : {kPixelStoreMemoryLimit, std::uint64_t{0}}) {
        Recorder rec;
        auto store = load_pixel_store(file, rec.fn(), limit);
        ASSERT_FALSE(store);
        EXPECT_THAT(store.error(), ::testing::MatchesRegex("无法打开图片: .+"));
        errors.push_back(store.error());
        for (const Report& r : rec.reports) {
            EXPECT_THAT(r.message, ::testing::Not(::testing::HasSubstr("改用通用解码"))) << limit;
            EXPECT_NE(r.message, "正在完整解码（峰值内存较高）…") << limit;
            EXPECT_NE(r.fraction, 1.0) << r.message;
        }
        if (limit == 0) {
            EXPECT_EQ(rec.reports.back(), (Report{"流式解码 PNG… 1/64", 0.2}));
        }
    }
    EXPECT_EQ(errors[0], errors[1]);
    EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());
    EXPECT_EQ(tmp.mapped_temp_files(), 0);
}

// CRC-32 of the PNG chunks (ISO 3309), bit by bit.
std::uint32_t chunk_crc(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The chunk CRCs guard the image data; zlib's Adler-32 inside it is not checked again. A file
// whose Adler-32 is wrong but whose chunks are intact loads with its pixels; a damaged byte
// under an unchanged CRC still fails.
TEST(PixelStoreLoad, ChunkCrcsGuardTheImageData) {
    TempFolder tmp({.as_system_temp = true});
    const auto pixels = pattern_rgba(64, 64);
    const auto good = tmp.path() / "good.png";
    testing::write_png(good, {64, 64, PNG_COLOR_TYPE_RGBA, 8, false, pixels, {}, {}});
    const auto bytes = testing::read_file(good);
    // The only IDAT chunk: its data ends with the zlib stream's Adler-32.
    std::size_t at = 8, idat = 0, idat_len = 0;
    while (at + 12 <= bytes.size()) {
        const std::uint32_t len = be32(&bytes[at]);
        if (std::memcmp(&bytes[at + 4], "IDAT", 4) == 0) {
            ASSERT_EQ(idat, 0u) << "one IDAT chunk expected";
            idat = at;
            idat_len = len;
        }
        at += 12 + len;
    }
    ASSERT_NE(idat, 0u);
    auto write = [](const std::filesystem::path& path, const std::vector<std::uint8_t>& b) {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    auto with_crc = [&](std::vector<std::uint8_t> b) {
        const std::uint32_t crc = chunk_crc(&b[idat + 4], idat_len + 4);
        for (int k = 0; k < 4; ++k) b[idat + 8 + idat_len + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
        return b;
    };
    auto bad_adler = bytes;
    bad_adler[idat + 8 + idat_len - 1] ^= 0x5A;
    write(tmp.path() / "adler.png", with_crc(bad_adler));
    auto bad_data = bytes;
    bad_data[idat + 8 + idat_len / 2] ^= 0x5A;
    write(tmp.path() / "data.png", bad_data);

    for (std::uint64_t limit : {kPixelStoreMemoryLimit, std::uint64_t{0}}) {
        auto store = load_pixel_store(tmp.path() / "adler.png", {}, limit);
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(store_bytes(*store), pixels) << "limit " << limit;
        auto damaged = load_pixel_store(tmp.path() / "data.png", {}, limit);
        ASSERT_FALSE(damaged) << "limit " << limit;
        EXPECT_THAT(damaged.error(), ::testing::HasSubstr("CRC")) << damaged.error();
    }
}

// A streamed image of several written pieces (8 MiB each) holds the same pixels as in memory.
TEST(PixelStoreLoad, StreamedInSeveralPiecesLikeInMemory) {
    TempFolder tmp({.as_system_temp = true});
    const std::uint32_t w = 2500, h = 1900;  // 19 MB of RGBA: three pieces, the last one short
    const auto file = tmp.path() / "pieces.png";
    testing::write_png(file, {w, h, PNG_COLOR_TYPE_RGBA, 8, false, pattern_rgba(w, h), {}, {}});
    auto memory = load_pixel_store(file, {}, kPixelStoreMemoryLimit);
    auto disk = load_pixel_store(file, {}, 0);
    ASSERT_TRUE(memory) << memory.error();
    ASSERT_TRUE(disk) << disk.error();
    ASSERT_TRUE(disk->on_disk());
    EXPECT_TRUE(store_bytes(*disk) == store_bytes(*memory));
    EXPECT_EQ(disk->get_pixel(w - 1, h - 1), memory->get_pixel(w - 1, h - 1));
    disk->release();
    EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());
    EXPECT_EQ(tmp.mapped_temp_files(), 0);
}

// Asked to use spare memory, a large image goes to a memory file: read like the temporary
// file, nothing in the temporary folder, the same pixels; with the memory there, that is.
TEST(PixelStoreLoad, MemoryFileWhenTheMachineHasRoom) {
    TempFolder tmp({.as_system_temp = true});
    const std::uint32_t w = 300, h = 200;
    const auto file = tmp.path() / "spare.png";
    testing::write_png(file, {w, h, PNG_COLOR_TYPE_RGB, 8, false, std::vector<std::uint8_t>(w * h * 3, 77), {}, {}});
    auto store = load_pixel_store(file, {}, 0, true);
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE(store->on_disk());
    EXPECT_EQ(store->get_pixel(w - 1, h - 1), packed(77, 77, 77, 255));
    EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());
    EXPECT_EQ(tmp.mapped_temp_files(), 0);
    // Given-back rows, a part at a time as a cut gives them, leave the later ones as they are.
    store->discard_rows(100);
    EXPECT_EQ(store->get_pixel(5, 150), packed(77, 77, 77, 255));
    store->discard_rows(149);
    EXPECT_EQ(store->get_pixel(5, 150), packed(77, 77, 77, 255));
    EXPECT_EQ(store->get_pixel(w - 1, h - 1), packed(77, 77, 77, 255));
}

// What a load may use: a temporary folder that is memory holds its files in the memory left
// beside the decoder, and the caller's own work is counted with the decoder. A load that does
// not fit is refused before anything is made.
TEST(PixelStoreLoad, RoomForTheFileAndTheCallersWork) {
    TempFolder tmp({.as_system_temp = true});
    constexpr std::uint64_t MB = 1u << 20;
    const std::uint32_t w = 4096, h = 512;  // 8 MiB of pixels; the decoder about 24 MiB
    const auto file = tmp.path() / "eight.png";
    testing::write_png(file, {w, h, PNG_COLOR_TYPE_RGB, 8, false, std::vector<std::uint8_t>(w * h * 3, 5), {}, {}});
    struct Case {
        const char* name;
        std::uint64_t memory;
        bool temp_in_memory;
        std::uint64_t reserved;
        const char* error;  // empty: loads
    };
    const Case cases[] = {
        {"disk folder", 30 * MB, false, 0, ""},
        {"memory folder with room", 40 * MB, true, 0, ""},
        {"memory folder without room", 30 * MB, true, 0, "临时目录空间不足：需要约 8 MB，可用约 6 MB"},
        {"caller's work fits", 60 * MB, false, 32 * MB, ""},
        {"caller's work does not fit", 40 * MB, false, 20 * MB,
         "图片过大，无法在当前内存中解码：4096×512，解码需要约 44 MB，当前可用约 40 MB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadRoom room;
        room.memory = c.memory;
        room.temp_space = 1024 * MB;
        room.temp_folder = tmp.system_temp();
        room.temp_in_memory = c.temp_in_memory;
        room.reserved = c.reserved;
        auto store = load_pixel_store(file, {}, 0, false, room);
        if (*c.error == '\0') {
            ASSERT_TRUE(store) << store.error();
            EXPECT_EQ(store->get_pixel(w - 1, h - 1), packed(5, 5, 5, 255));
            continue;
        }
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error(), c.error);
        EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());
        EXPECT_EQ(tmp.mapped_temp_files(), 0);
    }
}

TEST(PixelStoreLoad, FailureTexts) {
    TempFolder dir;
    testing::write_text(dir.path() / "notes.txt", "hello, not an image");
    testing::write_text(dir.path() / "fake.png", "hello, not an image");
    std::filesystem::create_directories(dir.path() / "folder.png");
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {dir.path() / "missing.png", "无法打开图片: No such file or directory"},
        {dir.path() / "notes.txt", "无法读取图片尺寸: The image format could not be determined"},
        {dir.path() / "fake.png", "无法读取图片尺寸: Not a PNG file"},
        {dir.path() / "folder.png", "无法打开图片: Is a directory"},
    };
    for (const auto& [path, text] : cases) {
        Recorder rec;
        auto store = load_pixel_store(path, rec.fn());
        ASSERT_FALSE(store) << path;
        EXPECT_EQ(store.error(), text) << path;
        EXPECT_EQ(rec.reports.size(), 1u);
        auto size = probe_dimensions(path);
        ASSERT_FALSE(size);
        EXPECT_EQ(size.error(), text);
    }
}

TEST(ImageReader, FormatByContentThenExtension) {
    TempFolder dir;
    const PngParams tiny{1, 1, PNG_COLOR_TYPE_GRAY, 8, false, {5}, {}, {}};
    testing::write_png(dir.path() / "png-named.jpg", tiny);
    testing::write_png(dir.path() / "plain.dat", tiny);
    testing::write_jpeg(dir.path() / "jpeg.PNG", 8, 8, 1, std::vector<std::uint8_t>(64, 1));
    testing::write_jpeg(dir.path() / "jpeg.dat", 8, 8, 1, std::vector<std::uint8_t>(64, 1));
    testing::write_text(dir.path() / "text.WebP", "neither");

    EXPECT_EQ(open_image_reader(dir.path() / "png-named.jpg")->format, ImageFormat::png);
    EXPECT_EQ(open_image_reader(dir.path() / "text.WebP")->format, ImageFormat::webp);
    auto size = probe_dimensions(dir.path() / "png-named.jpg");
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->width, 1u);

    const std::pair<const char*, bool> png_cases[] = {
        {"png-named.jpg", true}, {"plain.dat", true}, {"jpeg.PNG", true},
        {"jpeg.dat", false},     {"missing.jpg", false}, {"missing.png", true},
    };
    for (const auto& [name, is_png] : png_cases) EXPECT_EQ(is_png_file(dir.path() / name), is_png) << name;
}

// libpng's default limit of 1,000,000 pixels per side does not apply.
TEST(PixelStoreLoad, VeryWidePng) {
    TempFolder dir;
    const std::uint32_t width = 1000001;
    std::vector<std::uint8_t> row((width + 7) / 8, 0);
    row.back() = 0x80;  // the last pixel white
    testing::write_png(dir.path() / "wide.png", {width, 1, PNG_COLOR_TYPE_GRAY, 1, false, row, {}, {}});
    auto store = load_pixel_store(dir.path() / "wide.png", {});
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->width(), width);
    EXPECT_EQ(store->get_pixel(width - 1, 0), packed(255, 255, 255, 255));
    EXPECT_EQ(store->get_pixel(width - 2, 0), packed(0, 0, 0, 255));
}

TEST(PixelStoreLoad, AllocationFailureIsAnError) {
    TempFolder dir;
    // 16384 x 16384 one-bit grey: a small file that decodes to 1 GiB of RGBA.
    const std::uint32_t side = 16384;
    testing::write_png(dir.path() / "big.png",
                       {side, side, PNG_COLOR_TYPE_GRAY, 1, false, std::vector<std::uint8_t>(side / 8 * side, 0), {}, {}});
    const std::string text = run_in_child([&] {
        // 512 MiB of address space beyond what the process has mapped already: the sanitizer
        // build maps its shadow up front and still needs a little more as it records stacks.
        std::uint64_t mapped = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
        }
        const rlim_t room = static_cast<rlim_t>(mapped + (std::uint64_t{512} << 20));
        rlimit limit{room, room};
        ::setrlimit(RLIMIT_AS, &limit);
        auto store = load_pixel_store(dir.path() / "big.png", {}, std::uint64_t{2} << 30);
        return store ? std::string("<loaded>") : store.error();
    });
    EXPECT_EQ(text, "无法打开图片: memory allocation of 1073741824 bytes failed");
}

// Takes every block the heap can still give (largest first), keeping them in a chain through
// their own first bytes, except a few small blocks set aside beforehand and handed back at once:
// room for a short error text, too small for anything else.
struct HeapExhaustion {
    void* chain = nullptr;
    void take() {
        void* spare[4];
        for (void*& p : spare) p = std::malloc(40);
        for (std::size_t size = 1 << 16; size >= 16; size /= 2) {
            while (void* p = std::malloc(size)) {
                *static_cast<void**>(p) = chain;
                chain = p;
            }
        }
        for (void* p : spare) std::free(p);
    }
    void release() {
        while (chain != nullptr) {
            void* next = *static_cast<void**>(chain);
            std::free(chain);
            chain = next;
        }
    }
};

// The JPEG decompressor allocates while it is created; that failure must come back as an error
// through the decoder's jump buffer, not jump through an unset one.
TEST(PixelStoreLoad, JpegDecoderCreationOutOfMemoryIsAnError) {
#ifdef QUORVELIN_SANITIZE
    GTEST_SKIP() << "exhausting the heap under an address-space limit starves the sanitizer itself";
#endif
    TempFolder dir;
    testing::write_jpeg(dir.path() / "a.jpg", 8, 8, 1, std::vector<std::uint8_t>(64, 1));
    const std::string text = run_in_child([&] {
        FilePtr file(std::fopen((dir.path() / "a.jpg").c_str(), "rb"));
        if (!file) return std::string("<open>");
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
        rlimit limit{now, now};
        ::setrlimit(RLIMIT_AS, &limit);
        HeapExhaustion heap;
        heap.take();
        std::string outcome;
        try {
            auto size = jpeg_read_size(file.get());
            outcome = size ? "<read>" : "error";
        } catch (const std::bad_alloc&) {
            outcome = "bad_alloc";
        }
        heap.release();
        return outcome;
    });
    EXPECT_EQ(text, "error");
}

TEST(DiskCache, AnonymousClaimedFileInTheTemporaryFolder) {
    TempFolder tmp({.as_system_temp = true});
    auto cache = create_disk_cache(3 << 20, temp_dir());
    ASSERT_TRUE(cache) << cache.error();
    struct stat st {};
    ASSERT_EQ(::fstat(cache->fd(), &st), 0);
    EXPECT_EQ(st.st_size, 3 << 20);
    EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, 3u << 20);  // claimed, not sparse
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char target[4096] = {};
    ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(cache->fd())).c_str(), target, sizeof target - 1), 0);
    EXPECT_THAT(std::string(target), ::testing::MatchesRegex(".*/tmp/\\.tmp[A-Za-z0-9]{6} \\(deleted\\)"));
    // Already unlinked: nothing is left behind even if the process dies now.
    EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());

    // A missing folder is made first; one that cannot be made fails with the system's text.
    std::ofstream(tmp.system_temp() / "file") << "x";
    auto missing = create_disk_cache(1, tmp.system_temp() / "file" / "no-such-folder");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "无法创建临时文件: Not a directory");
}

TEST(DiskCache, FullDiskFailsUpFront) {
    TempFolder tmp({.as_system_temp = true});
    const std::string text = run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1 << 20, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto cache = create_disk_cache((5u << 20) + 12345, temp_dir());
        return cache ? std::string("<created>") : cache.error();
    });
    EXPECT_EQ(text, "无法分配磁盘缓存（需要约 5 MB）: File too large");
    EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());
}

TEST(PixelStoreRelease, DiskStoreLeavesNothingBehind) {
    TempFolder tmp({.as_system_temp = true});
    const auto file = tmp.path() / "a.png";
    testing::write_png(file, {32, 32, PNG_COLOR_TYPE_RGBA, 8, false, pattern_rgba(32, 32), {}, {}});
    {
        auto store = load_pixel_store(file, {}, 0);
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(tmp.mapped_temp_files(), 1);
        EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());
        PixelStore moved = std::move(store).value();
        EXPECT_EQ(moved.get_pixel(31, 31), packed(31 * 7 + 31, 31 * 5, 0, 255 - 31));
        moved.release();
        EXPECT_EQ(tmp.mapped_temp_files(), 0);
        EXPECT_EQ(moved.get_pixel(0, 0), 0u);
    }
    EXPECT_EQ(tmp.mapped_temp_files(), 0);
}

}  // namespace
}  // namespace quorvelin
