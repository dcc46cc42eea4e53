/*
 * Tests the image probe: `preview_size` scaling, parsing of the probe request, and `run_probe_job`
 * on small and large JPEG and PNG files. Each job test checks the exact progress events and
 * decodes the PNG data URL that comes back. The `Events` recorder collects each progress call so
 * its percents and messages can be compared in order. `decode_preview` turns the returned data URL
 * back into pixels and header values. Passing a memory limit of 0 or 1000 as the third argument
 * forces the large-image road, while with the default limit the small files go the in-memory road.
 */
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

#include "common/json_write.h"
#include "pixel_store/image_probe.h"
#include "fixtures/temp_folder.h"
#include "pixel_store/test_images.h"

namespace quorvelin {
namespace {

using testing::PngParams;
using test::TempFolder;

// One recorded progress call.
struct Event {
    double percent;
    std::string message;
};

// Records every progress call in call order; the callback from `fn` captures `this`, so the
// recorder must outlive any job it is passed to.
struct Events {
    std::vector<Event> list;
    ImageProgress fn() {
        return [this](double p, const std::string& m) { list.push_back({p, m}); };
    }
    std::vector<double> percents() const {
        std::vector<double> out;
        for (const auto& e : list) out.push_back(e.percent);
        return out;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e.message);
        return out;
    }
};

// Values read back from a preview PNG; the -1 defaults mark header fields not yet read.
struct DecodedPreview {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int color_type = -1;
    int bit_depth = -1;
    std::vector<std::uint8_t> rgba;
};

// The PNG file of a data URL.
std::vector<std::uint8_t> preview_png_bytes(const std::string& url) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_EQ(url.substr(0, prefix.size()), prefix);
    const std::string b64 = url.substr(prefix.size());
    EXPECT_EQ(b64.size() % 4, 0u);
    // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included, so the buffer is
    // sized exactly to that; a length that is not a multiple of 4 has already failed the check
    // above.
    std::vector<std::uint8_t> bytes(b64.size() / 4 * 3);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    EXPECT_GT(n, 0);
    // The decoder counts '=' padding as zero bytes, so each trailing '=' is trimmed from the
    // result: "AA==" decodes to 3 bytes, 2 of them padding, and 1 is kept.
    std::size_t pad = 0;
    while (pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
    bytes.resize(static_cast<std::size_t>(n) - pad);
    // The first four bytes must be the start of the PNG signature before the bytes are handed to
    // libpng.
    EXPECT_THAT(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4), ::testing::ElementsAre(137, 80, 78, 71));
    return bytes;
}

// Decodes the data URL's PNG with libpng's simplified API.
DecodedPreview decode_preview(const std::string& url) {
    const std::vector<std::uint8_t> bytes = preview_png_bytes(url);
    DecodedPreview out;
    // In a PNG the IHDR data starts after the 8-byte signature, the chunk's 4-byte length and
    // 4-byte type, so width and height fill bytes 16 to 23 and bit depth and colour type are bytes
    // 24 and 25; these describe the file as encoded, before the conversion done by the read below.
    out.bit_depth = bytes[24];
    out.color_type = bytes[25];
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
    // Setting the format after the header is read makes libpng convert every preview (grey, RGB,
    // palette or 16-bit) to 8-bit RGBA, so the pixel checks index 4 bytes per pixel.
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr));
    return out;
}

// RGB test picture whose red rises with x from 0 to 255 and green with y; w and h must be at least
// 2 or the divisions are by zero.
std::vector<std::uint8_t> gradient_rgb(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* q = &p[(static_cast<std::size_t>(y) * w + x) * 3];
            q[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
            q[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
            q[2] = 90;
        }
    }
    return p;
}

TEST(PreviewSize, TouchesTheLongerSide) {
    struct Case {
        std::uint32_t w, h, pw, ph;
    };
    // Worked cases: 4000x3000 gives 3000*1024/4000 = 768; 500x250 is enlarged to 1024x512;
    // 30000x20000 gives 682.67, rounded to 683; 3x3000 and 1x5000 keep a short side of 1 even
    // where the scaled value, 0.2048 for 1x5000, is below 1.
    const Case cases[] = {{4000, 3000, 1024, 768}, {500, 250, 1024, 512}, {1, 5000, 1, 1024},
                          {30000, 20000, 1024, 683}, {1024, 1024, 1024, 1024}, {3, 3000, 1, 1024}};
    for (const auto& c : cases) {
        const PreviewSize s = preview_size(c.w, c.h);
        EXPECT_EQ(s.width, c.pw) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.ph) << c.w << "x" << c.h;
    }
}

TEST(ProbeRequest, Reader) {
    // An object may carry extra fields, and a one-element array is read positionally as the path.
    EXPECT_EQ(read_probe_image_request(Json::parse(R"({"path":"a.png","x":1})"))->path, "a.png");
    EXPECT_EQ(read_probe_image_request(Json::parse(R"(["b.png"])"))->path, "b.png");
    // Each malformed request must give exactly this error text.
    const std::pair<const char*, const char*> cases[] = {
        {"[]", "invalid length 0, expected struct ProbeImageRequest with 1 element"},
        {R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
        {"{}", "missing field `path`"},
        {R"({"path":3})", "invalid type: integer `3`, expected a string"},
        {"true", "invalid type: boolean `true`, expected struct ProbeImageRequest"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(read_probe_image_request(Json::parse(text)).error(), error) << text;
}

// A JPEG within the memory limit: decoded whole and resized; the preview keeps RGB.
TEST(ProbeImage, SmallImageBranch) {
    TempFolder dir;
    testing::write_jpeg(dir.path() / "map.jpg", 400, 300, 3, gradient_rgb(400, 300), 95);
    Events events;
    // With the default memory limit this 400x300 file takes the in-memory road.
    auto result = run_probe_job((dir.path() / "map.jpg").string(), events.fn());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->width, 400u);
    EXPECT_EQ(result->height, 300u);
    // The whole sequence is checked in order: completion at 100 is reported, then encoding at 92,
    // then completion again.
    EXPECT_THAT(events.percents(), ::testing::ElementsAre(5.0, 15.0, 30.0, 80.0, 100.0, 92.0, 100.0));
    EXPECT_THAT(events.messages(),
                ::testing::ElementsAre("正在读取文件…", "尺寸 400×300，正在生成预览…", "正在解码预览…", "正在缩放预览图…",
                                       "图片加载完成", "正在编码预览图…", "图片加载完成"));
    const DecodedPreview p = decode_preview(result->previewDataUrl);
    // 400x300 scaled so the longer side is 1024: 300*1024/400 = 768.
    EXPECT_EQ(p.width, 1024u);
    EXPECT_EQ(p.height, 768u);
    EXPECT_EQ(p.color_type, PNG_COLOR_TYPE_RGB);
    // Enlarged smoothly: the gradient runs from red 0 at the left to 255 at the right.
    const auto red = [&](std::uint32_t x, std::uint32_t y) { return p.rgba[(y * p.width + x) * 4]; };
    // Row 400 is at mid-height; a smooth enlargement keeps the left and right edges near the
    // gradient's ends and red non-decreasing across columns.
    EXPECT_LE(red(0, 400), 3);
    EXPECT_GE(red(1023, 400), 252);
    EXPECT_NEAR(red(512, 400), 128, 4);
    EXPECT_LE(red(300, 400), red(301, 400));
}

// Shrinking averages the area; a palette PNG with transparency keeps its alpha.
TEST(ProbeImage, ShrinksByAreaAverageAndKeepsChannels) {
    TempFolder dir;
    // 2048 x 2 columns alternating black and white: each preview pixel averages one pair.
    std::vector<std::uint8_t> rows(2048 * 2);
    // Odd samples are white (255) and even ones black (0); with an even width every row starts
    // black.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = (i % 2) ? 255 : 0;
    testing::write_png(dir.path() / "stripes.png", {2048, 2, 0 /*grey*/, 8, false, rows, {}, {}});
    // An empty callback is passed, so the job runs without reporting progress.
    auto result = run_probe_job((dir.path() / "stripes.png").string(), {});
    ASSERT_TRUE(result) << result.error();
    const DecodedPreview p = decode_preview(result->previewDataUrl);
    EXPECT_EQ(p.width, 1024u);
    EXPECT_EQ(p.height, 1u);
    EXPECT_EQ(p.color_type, PNG_COLOR_TYPE_GRAY);
    // Each preview pixel covers 2 columns by 2 rows, two black and two white samples, averaging
    // 127.5, within 1 of 128.
    for (std::uint32_t x = 0; x < p.width; ++x) ASSERT_NEAR(p.rgba[x * 4], 128, 1) << x;

    // Palette entry 0 is red and entry 1 blue; the transparency list {0} makes entry 0 fully
    // transparent, so the preview needs an alpha channel.
    const std::vector<std::uint8_t> palette = {255, 0, 0, 0, 0, 255};
    testing::write_png(dir.path() / "pal.png", {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {0, 1}, palette, {0}});
    auto pal = run_probe_job((dir.path() / "pal.png").string(), {});
    ASSERT_TRUE(pal) << pal.error();
    const DecodedPreview q = decode_preview(pal->previewDataUrl);
    EXPECT_EQ(q.color_type, PNG_COLOR_TYPE_RGBA);
    EXPECT_EQ(q.width, 1024u);
    // 2x1 scaled up: the longer side becomes 1024, and the height 1*1024/2 = 512.
    EXPECT_EQ(q.height, 512u);
    EXPECT_EQ(q.rgba[3], 0);                       // left edge: the transparent red entry
    EXPECT_EQ(q.rgba[(1023) * 4 + 3], 255);        // right edge: opaque blue
    EXPECT_EQ(q.rgba[(1023) * 4 + 2], 255);
    EXPECT_EQ(q.bit_depth, 8);
}

// The small-image preview keeps the source's sample depth: a 16-bit PNG gives a 16-bit preview.
TEST(ProbeImage, SixteenBitPngGivesSixteenBitPreview) {
    TempFolder dir;
    // 2 x 1 RGB, 16 bits per sample, big-endian: (0x1234, 0xabcd, 0xff00) and (0, 0x8000, 0xffff).
    const std::vector<std::uint8_t> rows = {0x12, 0x34, 0xab, 0xcd, 0xff, 0x00, 0x00, 0x00, 0x80, 0x00, 0xff, 0xff};
    testing::write_png(dir.path() / "deep.png", {2, 1, PNG_COLOR_TYPE_RGB, 16, false, rows, {}, {}});
    auto result = run_probe_job((dir.path() / "deep.png").string(), {});
    ASSERT_TRUE(result) << result.error();
    const DecodedPreview p = decode_preview(result->previewDataUrl);
    EXPECT_EQ(p.bit_depth, 16);
    EXPECT_EQ(p.color_type, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(p.width, 1024u);
    EXPECT_EQ(p.height, 512u);
    // The leftmost preview pixel is the first source pixel, its 8-bit value scaled to 16 bits.
    const std::vector<std::uint8_t> bytes = preview_png_bytes(result->previewDataUrl);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
    // Read as 16-bit samples; PNG_IMAGE_SIZE counts bytes, hence the halving for the uint16
    // buffer.
    image.format = PNG_FORMAT_LINEAR_RGB;
    std::vector<std::uint16_t> samples(PNG_IMAGE_SIZE(image) / 2);
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, samples.data(), 0, nullptr));
    // Each 8-bit source byte b appears as b*257: 0x12 gives 0x1212, 0xab gives 0xabab, 0xff gives
    // 0xffff.
    EXPECT_THAT(std::vector<std::uint16_t>(samples.begin(), samples.begin() + 3),
                ::testing::ElementsAre(0x1212, 0xabab, 0xffff));
}

// Above the limit a PNG is sampled while streaming and reading stops at the last needed row.
TEST(ProbeImage, LargePngBranchStopsEarly) {
    TempFolder dir;
    const std::uint32_t w = 3, h = 3000;
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(w) * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        // The value y % 251 + x stays under 256 and changes from row to row, so the sampled source
        // row can be identified from a preview pixel.
        for (std::uint32_t x = 0; x < w; ++x) rows[y * w + x] = static_cast<std::uint8_t>(y % 251 + x);
    }
    testing::write_png(dir.path() / "tall.png", {w, h, 0 /*grey*/, 8, false, rows, {}, {}});
    Events events;
    // A memory limit of 0 forces the large road even for this small file.
    auto result = run_probe_job((dir.path() / "tall.png").string(), events.fn(), 0);
    ASSERT_TRUE(result) << result.error();
    // Row progress is reported once per 1024 rows, at rows 1, 1025 and 2049 of 3000.
    EXPECT_THAT(events.messages(),
                ::testing::ElementsAre("正在读取文件…", "尺寸 3×3000，正在生成预览…", "生成预览… 1/3000",
                                       "生成预览… 1025/3000", "生成预览… 2049/3000", "图片加载完成", "正在编码预览图…",
                                       "图片加载完成"));
    // The streaming part spans 20% to 90%: at row 1025, 1024 rows are done, so 0.2 + 0.7*1024/3000
    // is about 0.439, or 43.9%.
    EXPECT_EQ(events.list[3].percent, (0.2 + 0.7 * 1024.0 / 3000.0) * 100.0);
    const DecodedPreview p = decode_preview(result->previewDataUrl);
    ASSERT_EQ(p.width, 1u);
    ASSERT_EQ(p.height, 1024u);
    EXPECT_EQ(p.color_type, PNG_COLOR_TYPE_RGBA);
    // Nearest pixel centres: preview row k samples source row floor((k + 0.5) * 3000 / 1024), column 1.
    for (std::uint32_t k : {0u, 1u, 500u, 1023u}) {
        // Worked: k = 0 gives 0.5*3000/1024 = 1.46, row 1; k = 1023 gives 2998.5, row 2998, whose
        // expected value is 2998 % 251 + 1 = 238. The single preview column samples source column
        // 1, the middle of 3, hence the + 1.
        const auto y = static_cast<std::uint32_t>((k + 0.5) * 3000 / 1024);
        EXPECT_EQ(p.rgba[k * 4], y % 251 + 1) << k;
        EXPECT_EQ(p.rgba[k * 4 + 3], 255);
    }
}

// Above the limit anything else goes through the pixel store (a JPEG streamed row by row).
TEST(ProbeImage, LargeImageBranch) {
    TempFolder dir;
    testing::write_jpeg(dir.path() / "big.jpg", 300, 200, 3, gradient_rgb(300, 200), 95);
    Events events;
    // A 1000-byte limit is below this JPEG's decoded size, so it takes the pixel store road.
    auto result = run_probe_job((dir.path() / "big.jpg").string(), events.fn(), 1000);
    ASSERT_TRUE(result) << result.error();
    // After the probe's own 5, 15 and 20, the store's load reports from 5 again; its streamed rows
    // span 20% to 95%, the last row report being (0.2 + 0.75*199/200)*100.
    EXPECT_THAT(events.percents(), ::testing::ElementsAre(5.0, 15.0, 20.0, 5.0, 10.0, 15.0, 20.0,
                                                          (0.2 + 0.75 * 199.0 / 200.0) * 100, 100.0, 92.0, 100.0,
                                                          92.0, 100.0));
    EXPECT_EQ(events.list[7].message, "流式解码 JPEG… 200/200");
    EXPECT_EQ(events.list[2].message, "大图模式：解码并生成预览…");
    EXPECT_EQ(events.list[9].message, "正在缩放预览图…");
    const DecodedPreview p = decode_preview(result->previewDataUrl);
    EXPECT_EQ(p.width, 1024u);
    // 200*1024/300 = 682.67, rounded to 683.
    EXPECT_EQ(p.height, 683u);
    EXPECT_EQ(p.color_type, PNG_COLOR_TYPE_RGBA);
}

// A damaged PNG above the limit: the streamed preview fails, then the store's load fails with
// the decoder's text, without decoding a second time.
TEST(ProbeImage, DamagedLargePng) {
    TempFolder dir;
    const auto file = dir.path() / "bad.png";
    std::vector<std::uint8_t> rows(64 * 64 * 3, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 31);
    testing::write_png(file, {64, 64, PNG_COLOR_TYPE_RGB, 8, false, rows, {}, {}});
    auto bytes = testing::read_file(file);
    // Only the first half of the file is kept, leaving a truncated PNG.
    bytes.resize(bytes.size() / 2);
    testing::write_text(file, std::string(bytes.begin(), bytes.end()));

    Events events;
    auto result = run_probe_job(file.string(), events.fn(), 0);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::StartsWith("无法打开图片: "));
    const auto messages = events.messages();
    ASSERT_GE(messages.size(), 6u);
    EXPECT_EQ(messages[2], "生成预览… 1/64");
    EXPECT_THAT(messages[3], ::testing::MatchesRegex("PNG 预览流式失败（PNG 解码失败: .+），改用完整加载…"));
    // The fallback message is reported at 20%.
    EXPECT_EQ(events.list[3].percent, 20.0);
    EXPECT_EQ(messages[4], "大图模式：解码并生成预览…");
    std::smatch decoder_text;
    // The decoder's text inside the fallback message must be exactly the text of the final error,
    // so the load's failure reuses the first decode's reason.
    ASSERT_TRUE(std::regex_match(messages[3], decoder_text, std::regex("PNG 预览流式失败（PNG 解码失败: (.+)），改用完整加载…")));
    EXPECT_EQ(result.error(), "无法打开图片: " + decoder_text[1].str());
    // No message announces a fallback to a generic decoder.
    EXPECT_THAT(messages, ::testing::Not(::testing::Contains(::testing::HasSubstr("改用通用解码"))));
    // A failed job never reports completion as its last event.
    EXPECT_NE(events.messages().back(), "图片加载完成");
}

TEST(ProbeImage, FailuresAndReply) {
    TempFolder dir;
    Events events;
    auto missing = run_probe_job((dir.path() / "none.png").string(), events.fn());
    ASSERT_FALSE(missing);
    // A missing file fails at the first step with the system's reason, after only the 5% event.
    EXPECT_EQ(missing.error(), "无法打开图片: No such file or directory");
    EXPECT_THAT(events.percents(), ::testing::ElementsAre(5.0));

    testing::write_text(dir.path() / "notes.txt", "plain text");
    auto text = run_probe_job((dir.path() / "notes.txt").string(), {});
    ASSERT_FALSE(text);
    // A readable file that is not an image fails when its size is read.
    EXPECT_EQ(text.error(), "无法读取图片尺寸: The image format could not be determined");

    ProbeImageResult r{"rel/a.png", 2, 1, "data:image/png;base64,AA=="};
    // Reply fields are written in this order, and the path is written as given.
    EXPECT_EQ(write_json(to_json(r)), R"({"path":"rel/a.png","width":2,"height":1,"previewDataUrl":"data:image/png;base64,AA=="})");
    // The percent is written as a floating value, 5.0 rather than 5.
    EXPECT_EQ(write_json(image_progress_json(5.0, "正在读取文件…")), R"({"percent":5.0,"message":"正在读取文件…"})");
}

}  // namespace
}  // namespace quorvelin
