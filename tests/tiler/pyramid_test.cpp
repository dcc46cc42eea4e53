#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <system_error>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

#include "cut_fixture.h"
#include "georef/affine.h"
#include "pixel_store/pixel_store.h"
#include "tiler/folder_fd.h"
#include "tiler/level_slots.h"
#include "tiler/pyramid.h"
#include "tiler/tile_plan.h"

namespace quorvelin {
namespace {

using namespace quorvelin::testing;

constexpr std::uint32_t kWidth = 700, kHeight = 900;

std::uint32_t colour(std::uint32_t x, std::uint32_t y) {
    const std::uint32_t a = (x * 7 + y * 3) % 97 < 5 ? 0 : 255 - (x ^ y) % 40;  // a few clear specks
    return (x * 5 + y) % 256 | ((y * 3) % 256) << 8 | ((x ^ (y * 7)) % 256) << 16 | a << 24;
}

// Every file under `dir` with its bytes.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files_of(const fs::path& dir) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
    for (const auto& name : list_files(dir)) out.emplace_back(name, read_bytes(dir / name));
    return out;
}

struct CutFiles {
    std::uint64_t written = 0;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
};

CutFiles cut(const PixelStore& store, const AffineTransform& affine, std::uint64_t slots_limit, const fs::path& out,
             const std::function<void(PyramidJob&)>& adjust = {}) {
    const GeoExtent extent = image_geo_bounds(affine, store.width(), store.height());
    const TilePlan plan = plan_tile_levels(extent.minLon, extent.minLat, extent.maxLon, extent.maxLat, 17, 20);
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> written{0};
    CutProgressSink sink;
    TileProgress progress(plan.total, sink);
    PyramidJob job;
    job.store = &store;
    job.affine = affine;
    job.plan = &plan;
    fs::create_directories(out);
    const UniqueFd tiles(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    job.tiles_fd = tiles.get();
    job.path_template = "{z}/{x}_{y}.{ext}";
    job.cancel = &cancel;
    job.progress = &progress;
    job.tiles_written = &written;
    job.temp_dir = out.parent_path();
    job.slots_memory_limit = slots_limit;
    if (adjust) adjust(job);
    const Status built = build_pyramid(job);
    EXPECT_TRUE(built.ok()) << built.error();
    return {written.load(), files_of(out)};
}

// The levels are worked in rows of tiles, giving back the source rows and the rows of the
// level above behind the work: the tiles are those of a store that keeps everything, with
// the source on disk or in memory, the slots on disk or in memory, north-up or rotated, and
// with the decoder paced to a window of a few rows (a rotated fit's first tiles read rows far
// below it: the decoder goes on for them, and the cut completes).
TEST(Pyramid, RowsGivenBackBehindTheWorkLeaveTheTilesAsTheyAre) {
    CutFolder f("pyramid");
    const fs::path png = f.root / "source.png";
    write_png(png, kWidth, kHeight, colour);
    std::vector<std::uint8_t> rgba(std::size_t{4} * kWidth * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const std::uint32_t v = colour(x, y);
            for (int k = 0; k < 4; ++k) rgba[4 * (std::size_t{y} * kWidth + x) + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }
    // About 6 x 8 tiles at zoom 20, a source pixel somewhat smaller than a tile pixel.
    const AffineTransform north_up{0.0021 / kWidth, 0.0, 116.37, 0.0, -0.0021 / kHeight, 39.915};
    AffineTransform rotated = north_up;
    rotated.b = 0.2 * north_up.a;
    rotated.d = -0.2 * north_up.e;

    int n = 0;
    for (const AffineTransform& affine : {north_up, rotated}) {
        // Reference: the source in memory, kept whole (a store made from bytes gives nothing back).
        const PixelStore whole = PixelStore::from_rgba(kWidth, kHeight, rgba);
        const CutFiles reference = cut(whole, affine, LevelSlots::kMemoryLimit, f.root / ("ref" + std::to_string(n)));
        ASSERT_GT(reference.written, 20u);
        ASSERT_EQ(reference.files.size(), reference.written);
        struct Placement {
            std::uint64_t memory_limit;  // 0: the source in a disk file (or a memory file, below)
            std::uint64_t slots_limit;   // 1: the slots in a temporary file; else a memory file for the source
            bool while_loading;          // cut while the rows are still arriving
            std::uint64_t decode_ahead;  // the decoder's window in bytes (0: not paced)
        };
        std::vector<Placement> placements;
        for (const std::uint64_t memory_limit : {std::uint64_t{0}, kPixelStoreMemoryLimit}) {
            for (const std::uint64_t slots_limit : {std::uint64_t{1}, LevelSlots::kMemoryLimit}) {
                placements.push_back({memory_limit, slots_limit, false, 0});
                // About 23 rows ahead, streamed in pieces of 5 rows.
                for (const std::uint64_t ahead : {std::uint64_t{0}, std::uint64_t{64} << 10}) {
                    placements.push_back({memory_limit, slots_limit, true, ahead});
                }
            }
        }
        for (const Placement& p : placements) {
            SCOPED_TRACE(std::string("source ") + (p.memory_limit == 0 ? "on disk" : "in memory") + ", slots limit " +
                         std::to_string(p.slots_limit) + (p.while_loading ? ", cut while loading" : "") +
                         (p.decode_ahead != 0 ? ", paced" : ""));
            auto store = p.while_loading ? start_pixel_store_load(png, {}, p.memory_limit, p.slots_limit != 1, p.decode_ahead)
                                         : load_pixel_store(png, {}, p.memory_limit, p.slots_limit != 1);
            ASSERT_TRUE(store.ok()) << store.error();
            ASSERT_EQ(store->on_disk(), p.memory_limit == 0);
            const fs::path out = f.root / ("run" + std::to_string(n++));
            const CutFiles run = cut(*store, affine, p.slots_limit, out);
            EXPECT_TRUE(store->finish_load().ok());
            EXPECT_EQ(run.written, reference.written);
            EXPECT_TRUE(run.files == reference.files);
            // The source rows were given back: the first row reads as nothing now.
            if (affine.b == 0.0) {
                bool all_zero = true;
                for (std::uint32_t k = 0; k < kWidth * 4; ++k) all_zero = all_zero && store->row(0)[k] == 0;
                EXPECT_TRUE(all_zero);
            }
        }
        ++n;
    }
}

// Worker threads the system will not start leave the cut with fewer workers, down to the job's
// own thread alone: the tiles are the same.
TEST(Pyramid, WorkerThreadsThatCannotStartLeaveTheTilesAsTheyAre) {
    CutFolder f("pyramid-workers");
    std::vector<std::uint8_t> rgba(std::size_t{4} * kWidth * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const std::uint32_t v = colour(x, y);
            for (int k = 0; k < 4; ++k) rgba[4 * (std::size_t{y} * kWidth + x) + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }
    const AffineTransform affine{0.0021 / kWidth, 0.0, 116.37, 0.0, -0.0021 / kHeight, 39.915};
    const PixelStore store = PixelStore::from_rgba(kWidth, kHeight, rgba);
    const CutFiles reference = cut(store, affine, LevelSlots::kMemoryLimit, f.root / "all",
                                   [](PyramidJob& job) { job.workers = 4; });
    ASSERT_GT(reference.written, 20u);
    for (const unsigned allowed : {0u, 1u, 2u}) {
        SCOPED_TRACE("threads allowed: " + std::to_string(allowed));
        unsigned asked = 0;
        const CutFiles run = cut(store, affine, LevelSlots::kMemoryLimit, f.root / ("allowed" + std::to_string(allowed)),
                                 [&](PyramidJob& job) {
                                     job.workers = 4;
                                     job.start_thread = [&](std::function<void()> work) {
                                         if (asked++ >= allowed) throw std::system_error(EAGAIN, std::generic_category());
                                         start_detached_thread(std::move(work));
                                     };
                                 });
        EXPECT_EQ(asked, allowed + 1);
        EXPECT_EQ(run.written, reference.written);
        EXPECT_TRUE(run.files == reference.files);
    }
}

}  // namespace
}  // namespace quorvelin
