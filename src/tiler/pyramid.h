#pragma once
// The levels of a cut, from the highest zoom down, worked as one cascade of rows of tiles:
// the highest level's rows as the source rows they read arrive, every lower level's rows as
// soon as the rows of the level above are written. Tiles are computed on the cut's own worker
// threads (tiler/tile_workers.h), their seams blended, their files written, and only each tile's border and 2 x 2
// reduction are kept for the level below. The files are those of rendering whole levels into
// memory, blending in the level's x-major order and averaging from the blended tiles; the
// work set is a few rows of every level, not whole levels.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "common/thread_start.h"
#include "georef/affine.h"
#include "pixel_store/pixel_store.h"
#include "tiler/cut_progress.h"
#include "tiler/tile_encode.h"
#include "tiler/tile_plan.h"

namespace quorvelin {

inline constexpr std::string_view kCancelledText = "已取消";

struct PyramidJob {
    const PixelStore* store = nullptr;
    AffineTransform affine;
    std::uint32_t tile_size = 256;
    const TilePlan* plan = nullptr;
    int tiles_fd = -1;  // the tiles folder, open: tile files are written below it
    std::string path_template;  // effective
    TileFormat format = TileFormat::png;
    std::uint8_t jpeg_quality = 85;
    const std::atomic<bool>* cancel = nullptr;
    TileProgress* progress = nullptr;
    std::atomic<std::uint64_t>* tiles_written = nullptr;
    std::filesystem::path temp_dir;  // where very large levels keep their working set
    std::uint64_t slots_memory_limit = 1ull << 30;  // larger levels keep it in temp_dir
    // Threads for the tile work, the job's own included (0: one per processor), started with
    // `start_thread`; the work goes on with those that start.
    unsigned workers = 0;
    ThreadStarter start_thread = start_detached_thread;
};

// Runs every level of the plan, waiting for source rows that are still being loaded (the
// store's rows_ready()). The source rows and the rows of every level that no later tile reads
// are given back as the work goes on (the store's rows are discarded: it is of no use for
// another cut afterwards). Fails with "已取消" when the flag is seen before a batch of tiles or
// a tile; with the first failed tile file's text of a level (in list order) once every tile
// of that level was attempted (the levels below it get no more work meanwhile); with
// "原图未完整加载" when the store's load ended before the rows a tile reads arrived.
Status build_pyramid(const PyramidJob& job);

// The memory build_pyramid holds at its peak for `plan` with `workers` threads (0: one per
// processor), from the way it batches its rows: the highest level's tiles held from their
// drawing to their writing, the rows of every level's slots not given back yet, and every
// worker's tile and encoder. The source image, and what its load holds, are not part of it.
std::uint64_t pyramid_memory(const TilePlan& plan, std::uint32_t tile_size, TileFormat format, unsigned workers);

}  // namespace quorvelin
