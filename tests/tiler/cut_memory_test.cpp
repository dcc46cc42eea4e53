// The memory a cut needs for its own tile work, counted before its image loads: a cut that
// cannot have it is refused with the load's texts before anything is decoded, and under a real
// memory limit a cut completes or is refused, never killed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "fixtures/child_process.h"
#include "fixtures/memory_cgroup.h"
#include "fixtures/mounts.h"
#include "pixel_store/decode_budget.h"
#include "tiler/pyramid.h"
#include "tiler/tile_encode.h"

#include "cut_fixture.h"

namespace quorvelin {
namespace {

using namespace quorvelin::testing;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// Bytes as the load's texts show them: whole MiB, rounded.
std::string mb(std::uint64_t bytes) { return std::to_string((bytes + MiB / 2) / MiB); }

// A strip 0.05 degrees wide at Beijing: at zoom 21 a row of 292 tiles.
GeoBoundsDto strip(double lat_span) { return GeoBoundsDto{39.9, 116.37, 39.9 + lat_span, 116.42}; }

TilePlan plan_of(const StartCutRequest& r) {
    const GeoBoundsDto& b = *r.bounds;
    return plan_tile_levels(b.swLon, b.swLat, b.neLon, b.neLat, r.options.minZoom, r.options.maxZoom);
}

// The load as the cut starts it, within the cut's room with the memory figures of `memory` and
// a temporary folder of ample space on disk (or, with `temp_in_memory`, in memory); every
// fraction it reports is kept. A load that starts stops the cut right after it (the cut-cancel
// flag): only the check matters here.
struct InjectedLoad {
    std::uint64_t memory = 0;
    bool temp_in_memory = false;
    std::filesystem::path temp_folder;
    std::shared_ptr<std::atomic<bool>> cancel = fresh_flag();
    std::mutex mutex;
    std::vector<double> fractions;

    ImageLoadStart start() {
        return [this](const std::string& path, const LoadProgress& progress, const LoadRoom& cut_room) {
            LoadRoom room = cut_room;  // the cut's own work stays counted
            room.memory = memory;
            room.temp_space = std::uint64_t{1} << 40;
            room.temp_folder = temp_folder;
            room.temp_in_memory = temp_in_memory;
            const LoadProgress kept = [this, progress](const std::string& message, double fraction) {
                {
                    std::lock_guard lock(mutex);
                    fractions.push_back(fraction);
                }
                progress(message, fraction);
            };
            auto store = start_pixel_store_load(path, kept, kPixelStoreMemoryLimit, true, kCutDecodeAhead, room);
            if (store) cancel->store(true);
            return store;
        };
    }
    double furthest() {
        std::lock_guard lock(mutex);
        return fractions.empty() ? 0.0 : *std::max_element(fractions.begin(), fractions.end());
    }
};

// The cut's tile work (here hundreds of MB: a top level 292 tiles wide) is counted with the
// decoder, and the pixels beside both: memory short of that by a byte refuses the cut before
// anything is decoded, with the load's own texts; memory of exactly that lets the load start.
TEST(CutMemory, TheCutsOwnWorkIsCountedBeforeTheImageLoads) {
    const std::uint32_t w = 2048, h = 1024;
    CutFolder f("memory_check", w, h);
    StartCutRequest r = f.request(15, 21);
    r.bounds = strip(0.01);
    const std::uint64_t work = cut_working_memory(plan_of(r), 256, TileFormat::png);
    const std::uint64_t decoder = decoder_memory(f.image, w, h);
    const std::uint64_t pixels = pixel_bytes(w, h);
    ASSERT_GT(decoder, 0u);
    // At least the highest level's row of tiles held while it is drawn.
    ASSERT_GT(work, 292 * 256 * 256 * 4u);

    struct Case {
        const char* name;
        std::uint64_t memory;
        bool temp_in_memory;
        std::string error;  // empty: the load starts
        // The furthest fraction the load reports when refused; when it starts, at least this
        // (its thread may report more before it is stopped).
        double furthest;
    };
    const Case cases[] = {
        {"a byte short of the decoder and the work", decoder + work - 1, false,
         fill_placeholders("图片过大，无法在当前内存中解码：{}×{}，解码需要约 {} MB，当前可用约 {} MB",
                           {std::to_string(w), std::to_string(h), mb(decoder + work), mb(decoder + work - 1)}),
         0.10},
        {"the decoder and the work, the pixels to a disk file", decoder + work, false, "", 0.15},
        {"the decoder, the work and the pixels in memory", decoder + work + pixels, false, "", 0.20},
        {"a MiB short for the pixels in a memory folder", decoder + work + pixels - MiB, true,
         fill_placeholders("临时目录空间不足：需要约 {} MB，可用约 {} MB", {mb(pixels), mb(pixels - MiB)}), 0.15},
        {"the pixels in memory beside a memory folder", decoder + work + pixels, true, "", 0.20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(f.out);
        std::filesystem::create_directories(f.out / "tiles" / "9");
        std::ofstream(f.out / "index.html") << "old";
        std::ofstream(f.out / "tiles" / "9" / "1_1.png") << "old tile";
        const std::filesystem::path temp = f.root / "temp";
        std::filesystem::create_directories(temp);
        InjectedLoad load;
        load.memory = c.memory;
        load.temp_in_memory = c.temp_in_memory;
        load.temp_folder = temp;
        auto result = run_cut_job(r, {}, load.cancel, load.start());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error.empty() ? "已取消" : c.error);
        if (c.error.empty()) {
            EXPECT_GE(load.furthest(), c.furthest);
        } else {
            EXPECT_EQ(load.furthest(), c.furthest);
        }
        // Refused or stopped right after the load started: the earlier output is as it was.
        EXPECT_EQ(list_files(f.out), (std::vector<std::string>{"index.html", "tiles/9/1_1.png"}));
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(f.out)) ++entries;
        EXPECT_EQ(entries, 2u);
        EXPECT_TRUE(std::filesystem::is_empty(temp));
    }
}

// What the pyramid holds grows with what it draws: the highest level's row of tiles, every
// worker's tile and encoder.
TEST(CutMemory, ThePyramidsMemoryHoldsItsRowsAndItsWorkers) {
    for (const std::uint32_t t : {256u, 512u}) {
        for (const TileFormat format : {TileFormat::png, TileFormat::jpeg, TileFormat::webp}) {
            SCOPED_TRACE(std::to_string(t) + " " + std::string(tile_extension(format)));
            const std::uint64_t tile = std::uint64_t{4} * t * t;
            const TilePlan one_row = plan_tile_levels(116.37, 39.9, 116.42, 39.9001, 21, 21);
            ASSERT_EQ(one_row.levels.size(), 1u);
            ASSERT_EQ(one_row.levels[0].rows(), 1u);
            const std::uint32_t columns = one_row.levels[0].columns();
            EXPECT_GE(pyramid_memory(one_row, t, format, 1), columns * tile + tile + encoder_memory(format, t));
            // A worker more: its tile and its encoder more.
            EXPECT_GE(pyramid_memory(one_row, t, format, 4) - pyramid_memory(one_row, t, format, 2),
                      2 * (tile + encoder_memory(format, t)));
            // Rows more of the same width: up to three rows of tiles held at once, each a row of
            // slots beside.
            const TilePlan rows = plan_tile_levels(116.37, 39.9, 116.42, 39.91, 21, 21);
            ASSERT_GT(rows.levels[0].rows(), 3u);
            EXPECT_GE(pyramid_memory(rows, t, format, 1) - pyramid_memory(one_row, t, format, 1), 2 * columns * tile);
        }
    }
}

// Under a real memory limit (a memory cgroup), with the temporary folder on a tmpfs and the
// cache folder unusable, so that every temporary file would be memory: a cut whose tile work
// (a top level of 146 tiles of 512 pixels, some rows of them held at once) does not fit in the
// limit is refused with the load's text, and one with room completes; neither is killed.
TEST(CutMemory, UnderARealMemoryLimitACutCompletesOrIsRefusedNeverKilled) {
    test::TmpfsMount tmpfs("2g");
    if (!tmpfs.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    CutFolder f("memory_limit", 256, 64);
    std::filesystem::create_directories(f.root / "read-only");
    const test::ReadOnlyBind read_only(f.root / "read-only");
    if (!read_only.mounted) GTEST_SKIP() << "a read-only bind mount cannot be made here";
    StartCutRequest r = f.request(19, 20);
    r.bounds = strip(0.0004);
    r.options.tileSize = 512;
    const TilePlan plan = plan_of(r);
    ASSERT_GE(plan.levels.front().rows(), 2u);
    const std::uint64_t need = cut_working_memory(plan, 512, TileFormat::png) + decoder_memory(f.image, 256, 64) +
                               pixel_bytes(256, 64);

    struct Case {
        const char* name;
        std::uint64_t limit;
        bool completes;  // else either outcome, never a kill
    };
    const Case cases[] = {
        // Room for a decoder and some working memory, not for the rows of 512-pixel tiles held.
        {"a limit below the rows the cut holds", 240 * MiB, false},
        {"a limit with room for what the cut counts", need + 96 * MiB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::MemoryCgroup group(c.limit);
        if (!group.made) GTEST_SKIP() << "a memory cgroup (v1) cannot be made here";
        const std::string outcome = test::run_in_child([&]() -> std::string {
            if (!group.join()) return "<cannot join the group>";
            ::setenv("TMPDIR", tmpfs.dir.path().c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (read_only.path() / "cache").c_str(), 1);
            auto result = run_cut_job(r, {}, fresh_flag());
            if (!result) return "error: " + result.error();
            return "ok: " + std::to_string(result->tilesWritten);
        });
        if (outcome == "<cannot join the group>") GTEST_SKIP() << "a process cannot be moved into a memory cgroup here";
        EXPECT_EQ(group.oom_kills(), 0u) << outcome;
        if (c.completes) {
            EXPECT_EQ(outcome.rfind("ok: ", 0), 0u) << outcome;
            EXPECT_NE(outcome, "ok: 0");
        } else if (outcome.rfind("ok: ", 0) != 0) {
            const bool memory_text = outcome.rfind("error: 图片过大，无法在当前内存中解码：", 0) == 0 ||
                                     outcome.rfind("error: 临时目录空间不足：", 0) == 0;
            EXPECT_TRUE(memory_text) << outcome;
        }
    }
}

}  // namespace
}  // namespace quorvelin
