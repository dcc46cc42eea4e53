// The load that hands rows out while it decodes (start_pixel_store_load), for PNG and JPEG: the
// same pixels as a whole load in every placement, rows final as soon as they are counted ready,
// damaged files, stopping, moving and destroying a store while its rows still arrive.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include "pixel_store/image_reader.h"
#include "pixel_store/jpeg_rows.h"
#include "pixel_store/pixel_store.h"
#include "fixtures/temp_folder.h"
#include "pixel_store/test_images.h"

namespace quorvelin {
namespace {

using test::TempFolder;

// 12 MiB of RGBA: streamed, two written pieces of 1024 rows each.
constexpr std::uint32_t kWidth = 2048;
constexpr std::uint32_t kHeight = 1536;
constexpr std::size_t kStride = std::size_t{kWidth} * 4;
constexpr std::uint32_t kRowsPerPiece = 1024;  // 8 MiB / kStride

// Every row different from its neighbours, and not too compressible, so that a cut file runs
// out of data part of the way down.
std::vector<std::uint8_t> pattern_rgba(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < p.size(); i += 4) {
        const auto x = static_cast<std::uint32_t>(i / 4 % w);
        const auto y = static_cast<std::uint32_t>(i / 4 / w);
        noise = noise * 1103515245u + 12345u;
        p[i] = static_cast<std::uint8_t>(x * 3 + y * 7);
        p[i + 1] = static_cast<std::uint8_t>(y);
        p[i + 2] = static_cast<std::uint8_t>(noise >> 24);
        p[i + 3] = static_cast<std::uint8_t>(255 - (x & 63));
    }
    return p;
}

// The images whose rows arrive while they are decoded. A JPEG of several scans has all its rows
// decoded at once, after the last scan.
struct Format {
    const char* name;
    const char* file;
    const char* progress_name;  // in "流式解码 {}… r/height"
    int jpeg_components;        // 0: a PNG
    bool progressive;
};
const Format kFormats[] = {
    {"png", "big.png", "PNG", 0, false},
    {"jpeg", "big.jpg", "JPEG", 3, false},
    {"grey jpeg", "grey.jpg", "JPEG", 1, false},
    {"cmyk jpeg", "cmyk.jpg", "JPEG", 4, false},
    {"progressive jpeg", "progressive.jpg", "JPEG", 3, true},
};

// The whole decode of a JPEG as it has always been, by libjpeg alone: RGB and grey as they come
// with A = 255; CMYK stored inverted (Adobe) as R = C * K / 255 and so on.
std::vector<std::uint8_t> reference_jpeg_rgba(const std::filesystem::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return {};
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const std::size_t w = cinfo.output_width;
    std::vector<std::uint8_t> rgba(w * cinfo.output_height * 4);
    std::vector<std::uint8_t> row(w * static_cast<std::size_t>(cinfo.output_components));
    while (cinfo.output_scanline < cinfo.output_height) {
        std::uint8_t* out = rgba.data() + cinfo.output_scanline * w * 4;
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
        for (std::size_t x = 0; x < w; ++x) {
            if (cmyk) {
                const unsigned k = row[x * 4 + 3];
                for (int c = 0; c < 3; ++c) out[x * 4 + c] = static_cast<std::uint8_t>(row[x * 4 + c] * k / 255);
            } else {
                for (int c = 0; c < 3; ++c) out[x * 4 + c] = row[x * 3 + c];
            }
            out[x * 4 + 3] = 255;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return rgba;
}

// The file of `format` and the pixels a whole decode gives for it.
struct Source {
    std::filesystem::path file;
    std::vector<std::uint8_t> rgba;
};

Source write_source(const std::filesystem::path& dir, const Format& format = kFormats[0]) {
    Source s{dir / format.file, pattern_rgba(kWidth, kHeight)};
    if (format.jpeg_components == 0) {
        testing::write_png(s.file, {kWidth, kHeight, PNG_COLOR_TYPE_RGBA, 8, false, s.rgba, {}, {}});
        return s;
    }
    // The first channels of the pattern (its alpha as the black of CMYK).
    const auto n = static_cast<std::size_t>(format.jpeg_components);
    std::vector<std::uint8_t> samples(s.rgba.size() / 4 * n);
    for (std::size_t i = 0, j = 0; i < s.rgba.size(); i += 4, j += n) {
        std::memcpy(samples.data() + j, s.rgba.data() + i, n);
    }
    testing::write_jpeg(s.file, kWidth, kHeight, format.jpeg_components, samples, 90, format.progressive);
    s.rgba = reference_jpeg_rgba(s.file);
    return s;
}

// Rows y0 .. y1 - 1 of the store are those of `rgba`.
bool rows_match(const PixelStore& store, const std::vector<std::uint8_t>& rgba, std::uint32_t y0, std::uint32_t y1) {
    const std::size_t stride = static_cast<std::size_t>(store.width()) * 4;
    return y1 <= y0 || std::memcmp(store.row(y0), rgba.data() + y0 * stride, (y1 - y0) * stride) == 0;
}

std::vector<std::uint8_t> store_bytes(const PixelStore& s) {
    return std::vector<std::uint8_t>(s.data(), s.data() + static_cast<std::size_t>(s.width()) * s.height() * 4);
}

struct Placement {
    const char* name;
    std::uint64_t memory_limit;
    bool spare_memory_file;
    bool on_disk;
    int mapped_temp_files;  // while the store lives
};
const Placement kPlacements[] = {
    {"in memory", kPixelStoreMemoryLimit, false, false, 0},
    {"disk file", 0, false, true, 1},
    {"memory file", 0, true, true, 0},
};
const Placement kStreamed[] = {kPlacements[1], kPlacements[2]};

Result<PixelStore> start(const std::filesystem::path& file, const Placement& p, const LoadProgress& progress = {}) {
    return start_pixel_store_load(file, progress, p.memory_limit, p.spare_memory_file);
}

// A progress that records every report and holds the decoding thread at one message until
// opened. Declare it before the store and a GateOpener after it, so that a failed assertion
// never leaves the store's destructor waiting for a held thread.
class Gate {
public:
    explicit Gate(std::string hold_at) : hold_at_(std::move(hold_at)) {}
    LoadProgress fn() {
        return [this](const std::string& message, double fraction) {
            std::unique_lock lock(mutex_);
            reports_.emplace_back(message, fraction);
            if (message != hold_at_) return;
            reached_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        };
    }
    void wait_reached() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return reached_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::vector<std::pair<std::string, double>> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    std::string hold_at_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
    std::vector<std::pair<std::string, double>> reports_;
};
struct GateOpener {
    Gate& gate;
    ~GateOpener() { gate.open(); }
};

// Rows are final once counted ready, read while later rows are decoded on another thread, and
// the finished store holds exactly what a whole load gives, in each placement.
TEST(ProgressiveLoad, SamePixelsAsAWholeLoadInEveryPlacement) {
    TempFolder tmp({.as_system_temp = true});
    for (const Format& f : kFormats) {
        const Source src = write_source(tmp.path(), f);
        ASSERT_EQ(src.rgba.size(), kStride * kHeight) << f.name;
        for (const Placement& p : kPlacements) {
            SCOPED_TRACE(std::string(f.name) + ", " + p.name);
            auto whole = load_pixel_store(src.file, {}, p.memory_limit, p.spare_memory_file);
            ASSERT_TRUE(whole) << whole.error();
            ASSERT_EQ(store_bytes(*whole), src.rgba);
            whole->release();

            auto store = start(src.file, p);
            ASSERT_TRUE(store) << store.error();
            ASSERT_EQ(store->width(), kWidth);
            ASSERT_EQ(store->height(), kHeight);
            EXPECT_EQ(store->on_disk(), p.on_disk);
            ASSERT_NE(store->data(), nullptr);
            EXPECT_LE(store->rows_ready(), kHeight);

            // A second reader follows the rows as they arrive.
            std::uint32_t wrong_rows = 0;
            std::thread follower([&] {
                for (std::uint32_t y = 0; y < kHeight;) {
                    const std::uint32_t ready = store->wait_rows(y + 61);
                    if (ready <= y) break;
                    if (!rows_match(*store, src.rgba, y, ready)) ++wrong_rows;
                    y = ready;
                }
            });
            std::uint32_t before = 0;
            for (std::uint32_t k : {1u, 7u, 500u, kRowsPerPiece, kRowsPerPiece + 1, kHeight - 1, kHeight}) {
                const std::uint32_t ready = store->wait_rows(k);
                EXPECT_GE(ready, k);
                EXPECT_GE(ready, before) << "rows ready never go back";
                EXPECT_LE(ready, kHeight);
                EXPECT_TRUE(rows_match(*store, src.rgba, 0, k)) << "rows below " << k;
                before = ready;
            }
            follower.join();
            EXPECT_EQ(wrong_rows, 0u);

            Status finished = store->finish_load();
            ASSERT_TRUE(finished) << finished.error();
            EXPECT_EQ(store->rows_ready(), kHeight);
            EXPECT_EQ(store->wait_rows(kHeight + 100), kHeight);
            EXPECT_TRUE(store->finish_load()) << "finishing twice";
            EXPECT_TRUE(store_bytes(*store) == src.rgba);
            EXPECT_EQ(tmp.mapped_temp_files(), p.mapped_temp_files);
            EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());
            store->release();
            EXPECT_EQ(tmp.mapped_temp_files(), 0);
        }
    }
}

// Streamed, rows become ready a written piece at a time, with the decoder's progress as a whole
// load reports it; rows already ready can be given back while later ones are still decoded.
TEST(ProgressiveLoad, StreamedRowsArriveByWrittenPiece) {
    TempFolder tmp({.as_system_temp = true});
    const std::string of_height = "/" + std::to_string(kHeight);
    for (const Format& f : kFormats) {
        const Source src = write_source(tmp.path(), f);
        const std::string decoding = std::string("流式解码 ") + f.progress_name + "… ";
        for (const Placement& p : kStreamed) {
            SCOPED_TRACE(std::string(f.name) + ", " + p.name);
            // Held before decoding row 1024: the first piece is complete and written, no later row.
            Gate gate(decoding + "1025" + of_height);
            auto store = start(src.file, p, gate.fn());
            GateOpener opener{gate};
            ASSERT_TRUE(store) << store.error();
            gate.wait_reached();
            EXPECT_EQ(store->wait_rows(kRowsPerPiece), kRowsPerPiece);
            EXPECT_EQ(store->wait_rows(1), kRowsPerPiece);
            EXPECT_EQ(store->rows_ready(), kRowsPerPiece);
            EXPECT_TRUE(rows_match(*store, src.rgba, 0, kRowsPerPiece));
            store->discard_rows(256);
            store->discard_rows(512);
            EXPECT_TRUE(rows_match(*store, src.rgba, 512, kRowsPerPiece));
            gate.open();

            Status finished = store->finish_load();
            ASSERT_TRUE(finished) << finished.error();
            EXPECT_EQ(store->rows_ready(), kHeight);
            EXPECT_TRUE(rows_match(*store, src.rgba, 512, kHeight));
            using Report = std::pair<std::string, double>;
            EXPECT_THAT(gate.reports(),
                        ::testing::ElementsAre(Report{"正在读取图片信息…", 0.05}, Report{"原图 2048×1536（解码约 12 MB）…", 0.10},
                                               Report{"图片较大，使用磁盘缓存解码（约 12 MB）…", 0.15},
                                               Report{decoding + "1" + of_height, 0.2},
                                               Report{decoding + "513" + of_height, 0.2 + 0.75 * 512.0 / kHeight},
                                               Report{decoding + "1025" + of_height, 0.2 + 0.75 * 1024.0 / kHeight},
                                               Report{decoding + "1536" + of_height, 0.2 + 0.75 * 1535.0 / kHeight},
                                               Report{"原图已加载（磁盘缓存）", 1.0}));
        }
    }
}

// A file cut part of the way down its image data, or a JPEG with an end marker in it: the rows
// before the damage arrive (none of a multi-scan JPEG), the same number in every placement, and
// the load ends with the text a whole load gives; a JPEG's is the decoder's own. (A PNG's rows
// inflated from a damaged chunk before its CRC is checked are not right: only the cut is a PNG's.)
TEST(ProgressiveLoad, DamagedFilesKeepTheRowsBeforeTheDamage) {
    TempFolder tmp({.as_system_temp = true});
    struct Damage {
        const char* name;
        const char* jpeg_error;
        bool png_too;
        void (*apply)(std::vector<std::uint8_t>& bytes);
    };
    const Damage damages[] = {
        {"cut", "无法打开图片: Premature end of JPEG file", true,
         [](std::vector<std::uint8_t>& b) { b.resize(b.size() * 3 / 5); }},
        {"end marker", "无法打开图片: Corrupt JPEG data: premature end of data segment", false,
         [](std::vector<std::uint8_t>& b) {
             b[b.size() * 3 / 5] = 0xff;
             b[b.size() * 3 / 5 + 1] = 0xd9;
         }},
    };
    for (const Format& f : kFormats) {
        const Source src = write_source(tmp.path(), f);
        for (const Damage& d : damages) {
            if (f.jpeg_components == 0 && !d.png_too) continue;
            auto bytes = testing::read_file(src.file);
            d.apply(bytes);
            const auto damaged = tmp.path() / (std::string("damaged-") + f.file);
            testing::write_text(damaged, std::string(bytes.begin(), bytes.end()));

            std::vector<std::uint32_t> rows_before_damage;
            for (const Placement& p : kPlacements) {
                SCOPED_TRACE(std::string(f.name) + ", " + d.name + ", " + p.name);
                auto whole = load_pixel_store(damaged, {}, p.memory_limit, p.spare_memory_file);
                ASSERT_FALSE(whole);
                if (f.jpeg_components != 0) {
                    EXPECT_EQ(whole.error(), d.jpeg_error);
                } else {
                    EXPECT_THAT(whole.error(), ::testing::MatchesRegex("无法打开图片: .+"));
                }

                auto store = start(damaged, p);
                ASSERT_TRUE(store) << store.error();
                const std::uint32_t ready = store->wait_rows(kHeight);
                if (f.progressive) {
                    EXPECT_EQ(ready, 0u);
                } else {
                    EXPECT_GT(ready, 0u);
                }
                EXPECT_LT(ready, kHeight);
                EXPECT_TRUE(rows_match(*store, src.rgba, 0, ready));
                Status finished = store->finish_load();
                ASSERT_FALSE(finished);
                EXPECT_EQ(finished.error(), whole.error());
                EXPECT_EQ(store->finish_load().error(), whole.error());
                EXPECT_EQ(store->rows_ready(), ready);
                EXPECT_EQ(store->wait_rows(ready + 1), ready);
                rows_before_damage.push_back(ready);
                store->release();
                EXPECT_EQ(tmp.mapped_temp_files(), 0);
                EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());
            }
            EXPECT_THAT(rows_before_damage, ::testing::Each(rows_before_damage.front())) << f.name << ", " << d.name;
        }
    }
}

// Stopped part of the way, a load keeps the rows it made ready and says it was stopped; stopped
// again, or after its end, nothing changes.
TEST(ProgressiveLoad, StopKeepsTheRowsReady) {
    TempFolder tmp({.as_system_temp = true});
    for (const Format& f : kFormats) {
        const Source src = write_source(tmp.path(), f);
        for (const Placement& p : kPlacements) {
            SCOPED_TRACE(std::string(f.name) + ", " + p.name);
            // Held only when streamed.
            Gate gate(std::string("流式解码 ") + f.progress_name + "… 1025/" + std::to_string(kHeight));
            auto store = start(src.file, p, gate.fn());
            GateOpener opener{gate};
            ASSERT_TRUE(store) << store.error();
            std::uint32_t at_least = 0;
            if (p.on_disk) {
                gate.wait_reached();
                at_least = kRowsPerPiece;
                std::thread stopper([&] { store->stop_load(); });
                gate.open();
                stopper.join();
            } else {
                store->stop_load();
            }
            const std::uint32_t ready = store->rows_ready();
            EXPECT_GE(ready, at_least);
            EXPECT_LE(ready, kHeight);
            EXPECT_EQ(store->wait_rows(kHeight), ready);
            EXPECT_TRUE(rows_match(*store, src.rgba, 0, ready));
            Status finished = store->finish_load();
            if (ready < kHeight) {
                ASSERT_FALSE(finished);
                EXPECT_EQ(finished.error(), kLoadStoppedText);
            } else {
                EXPECT_TRUE(finished) << finished.error();
            }
            store->stop_load();
            EXPECT_EQ(store->rows_ready(), ready);
            store->release();
            store->stop_load();
            EXPECT_EQ(store->rows_ready(), 0u);
            EXPECT_EQ(tmp.mapped_temp_files(), 0);
        }
        }

        // A store that is not loading has every row at once.
        auto plain = PixelStore::from_rgba(3, 2, pattern_rgba(3, 2));
        plain.stop_load();
        EXPECT_EQ(plain.rows_ready(), 2u);
        EXPECT_EQ(plain.wait_rows(5), 2u);
        EXPECT_TRUE(plain.finish_load());
    }

    // A store moved while its rows arrive keeps loading in its new place; one destroyed or
    // assigned over stops its load and leaves nothing behind.
    TEST(ProgressiveLoad, MovedOrDestroyedWhileLoading) {
        TempFolder tmp({.as_system_temp = true});
        for (const Format& f : kFormats) {
        const Source src = write_source(tmp.path(), f);
        for (const Placement& p : kPlacements) {
            SCOPED_TRACE(std::string(f.name) + ", " + p.name);
            {
                auto started = start(src.file, p);
                ASSERT_TRUE(started) << started.error();
                PixelStore moved(std::move(started).value());
                PixelStore& from = started.value();
                EXPECT_EQ(from.data(), nullptr);
                EXPECT_EQ(from.rows_ready(), 0u);
                EXPECT_EQ(from.wait_rows(10), 0u);
                EXPECT_TRUE(from.finish_load());

                PixelStore assigned;
                assigned = std::move(moved);
                Status finished = assigned.finish_load();
                ASSERT_TRUE(finished) << finished.error();
                EXPECT_TRUE(store_bytes(assigned) == src.rgba);
            }
            {
                auto first = start(src.file, p);
                auto second = start(src.file, p);
                ASSERT_TRUE(first) << first.error();
                ASSERT_TRUE(second) << second.error();
                first.value() = std::move(second).value();  // the first load is stopped and freed
                Status finished = first->finish_load();
                ASSERT_TRUE(finished) << finished.error();
                EXPECT_TRUE(store_bytes(*first) == src.rgba);
                EXPECT_EQ(tmp.mapped_temp_files(), p.mapped_temp_files);
            }
            {
                auto dropped = start(src.file, p);
                ASSERT_TRUE(dropped) << dropped.error();
            }
            EXPECT_EQ(tmp.mapped_temp_files(), 0);
            EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());
        }
    }
}

// The JPEG reader asked to stop gives up before its first row, even while a multi-scan file's
// scans are being read; not asked, it gives every row of the whole decode.
TEST(ProgressiveLoad, JpegReaderGivesUpWhenAskedToStop) {
    TempFolder tmp({.as_system_temp = true});
    for (const Format& f : kFormats) {
        if (f.jpeg_components == 0) continue;
        SCOPED_TRACE(f.name);
        const Source src = write_source(tmp.path(), f);
        for (const bool stopped : {true, false}) {
            auto file = open_image_file(src.file);
            ASSERT_TRUE(file) << file.error();
            JpegRowReader jpeg;
            ASSERT_TRUE(jpeg.open(file->get()));
            EXPECT_EQ(jpeg.multiple_scans(), f.progressive);
            std::atomic<bool> stop{stopped};
            jpeg.stop_when(&stop);
            std::vector<std::uint8_t> rgba(src.rgba.size());
            Status read = ok_status();
            for (std::uint32_t y = 0; y < jpeg.height() && read; ++y) read = jpeg.read_row(rgba.data() + y * kStride);
            EXPECT_EQ(read.ok(), !stopped);
            if (!stopped) {
                EXPECT_TRUE(rgba == src.rgba);
            }
        }
    }
}

// Images whose rows cannot arrive one finished row at a time are decoded whole before the
// store is handed out.
TEST(ProgressiveLoad, WholeDecodesAreReadyAtOnce) {
    TempFolder tmp({.as_system_temp = true});
    const auto& dir = tmp.path();
    const std::uint32_t w = 13, h = 9;
    const auto rgba = pattern_rgba(w, h);
    testing::write_png(dir / "interlaced.png", {w, h, PNG_COLOR_TYPE_RGBA, 8, true, rgba, {}, {}});
    testing::write_webp_lossless(dir / "a.webp", w, h, rgba);
    for (const char* name : {"interlaced.png", "a.webp"}) {
        for (const Placement& p : kPlacements) {
            SCOPED_TRACE(std::string(name) + ", " + p.name);
            auto store = start(dir / name, p);
            ASSERT_TRUE(store) << store.error();
            EXPECT_EQ(store->on_disk(), p.on_disk);
            EXPECT_EQ(store->rows_ready(), h);
            EXPECT_EQ(store->wait_rows(h), h);
            EXPECT_EQ(store_bytes(*store), rgba);
            EXPECT_TRUE(store->finish_load());
        }
    }
    EXPECT_THAT(tmp.entries(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quorvelin
