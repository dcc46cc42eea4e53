// The load that hands rows out while it decodes (start_pixel_store_load): the same pixels as a
// whole load in every placement, rows final as soon as they are counted ready, damaged files,
// stopping, moving and destroying a store while its rows still arrive.

#include <fcntl.h>
#include <unistd.h>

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
#include <png.h>

#include "pixel_store/pixel_store.h"
#include "pixel_store/test_images.h"

namespace quorvelin {
namespace {

using testing::ScratchDir;

// Points the system temporary folder at a folder of the test's own, so that leftovers show.
class TempFolder {
public:
    TempFolder() : path(scratch.path / "tmp") {
        std::filesystem::create_directories(path);
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~TempFolder() {
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
        return out;
    }
    // Mappings of this process backed by a deleted ".tmp" file of this folder.
    int mapped_temp_files() const {
        std::ifstream maps("/proc/self/maps");
        const std::string prefix = path.string() + "/.tmp";
        int n = 0;
        for (std::string line; std::getline(maps, line);) {
            n += line.find(prefix) != std::string::npos && line.ends_with(" (deleted)") ? 1 : 0;
        }
        return n;
    }

    ScratchDir scratch;
    std::filesystem::path path;

private:
    std::optional<std::string> saved_;
};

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

struct Source {
    std::filesystem::path file;
    std::vector<std::uint8_t> rgba;
};

Source write_source(const std::filesystem::path& dir, const char* name = "big.png") {
    Source s{dir / name, pattern_rgba(kWidth, kHeight)};
    testing::write_png(s.file, {kWidth, kHeight, PNG_COLOR_TYPE_RGBA, 8, false, s.rgba, {}, {}});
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
    TempFolder tmp;
    const Source src = write_source(tmp.scratch.path);
    for (const Placement& p : kPlacements) {
        SCOPED_TRACE(p.name);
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

// Streamed, rows become ready a written piece at a time, with the decoder's progress as a whole
// load reports it; rows already ready can be given back while later ones are still decoded.
TEST(ProgressiveLoad, StreamedRowsArriveByWrittenPiece) {
    TempFolder tmp;
    const Source src = write_source(tmp.scratch.path);
    const std::string of_height = "/" + std::to_string(kHeight);
    for (const Placement& p : kStreamed) {
        SCOPED_TRACE(p.name);
        // Held before decoding row 1024: the first piece is complete and written, no later row.
        Gate gate("流式解码 PNG… 1025" + of_height);
        auto store = start(src.file, p, gate.fn());
        GateOpener opener{gate};
        ASSERT_TRUE(store) << store.error();
        gate.wait_reached();
        EXPECT_EQ(store->wait_rows(kRowsPerPiece), kRowsPerPiece);
        EXPECT_EQ(store->wait_rows(1), kRowsPerPiece);
        EXPECT_EQ(store->rows_ready(), kRowsPerPiece);
        EXPECT_TRUE(rows_match(*store, src.rgba, 0, kRowsPerPiece));
        store->forget_rows(kRowsPerPiece);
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
                                           Report{"流式解码 PNG… 1" + of_height, 0.2},
                                           Report{"流式解码 PNG… 513" + of_height, 0.2 + 0.75 * 512.0 / kHeight},
                                           Report{"流式解码 PNG… 1025" + of_height, 0.2 + 0.75 * 1024.0 / kHeight},
                                           Report{"流式解码 PNG… 1536" + of_height, 0.2 + 0.75 * 1535.0 / kHeight},
                                           Report{"原图已加载（磁盘缓存）", 1.0}));
    }
}

// A file cut part of the way down its image data: the rows before the damage arrive, the same
// number in every placement, and the load ends with the text a whole load gives.
TEST(ProgressiveLoad, TruncatedPngKeepsTheRowsBeforeTheDamage) {
    TempFolder tmp;
    const Source src = write_source(tmp.scratch.path);
    auto bytes = testing::read_file(src.file);
    bytes.resize(bytes.size() * 3 / 5);
    const auto cut = tmp.scratch.path / "cut.png";
    testing::write_text(cut, std::string(bytes.begin(), bytes.end()));

    std::vector<std::uint32_t> rows_before_damage;
    for (const Placement& p : kPlacements) {
        SCOPED_TRACE(p.name);
        auto whole = load_pixel_store(cut, {}, p.memory_limit, p.spare_memory_file);
        ASSERT_FALSE(whole);
        EXPECT_THAT(whole.error(), ::testing::MatchesRegex("无法打开图片: .+"));

        auto store = start(cut, p);
        ASSERT_TRUE(store) << store.error();
        const std::uint32_t ready = store->wait_rows(kHeight);
        EXPECT_GT(ready, 0u);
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
    EXPECT_THAT(rows_before_damage, ::testing::Each(rows_before_damage.front()));
}

// Stopped part of the way, a load keeps the rows it made ready and says it was stopped; stopped
// again, or after its end, nothing changes.
TEST(ProgressiveLoad, StopKeepsTheRowsReady) {
    TempFolder tmp;
    const Source src = write_source(tmp.scratch.path);
    for (const Placement& p : kPlacements) {
        SCOPED_TRACE(p.name);
        Gate gate("流式解码 PNG… 1025/" + std::to_string(kHeight));  // held only when streamed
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
    TempFolder tmp;
    const Source src = write_source(tmp.scratch.path);
    for (const Placement& p : kPlacements) {
        SCOPED_TRACE(p.name);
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

// Images whose rows cannot arrive one finished row at a time are decoded whole before the
// store is handed out.
TEST(ProgressiveLoad, WholeDecodesAreReadyAtOnce) {
    TempFolder tmp;
    const auto& dir = tmp.scratch.path;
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
