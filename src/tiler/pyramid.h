#pragma once
// The levels of a cut, from the highest zoom down: each level's tiles are computed on the
// data-parallel pool, their seams blended, their files written, and only each tile's border
// and 2 x 2 reduction are kept for the level below. The files are those of rendering whole
// levels into memory, blending in the level's x-major order and averaging from the blended
// tiles; the work set is two levels of reductions, not two levels of tiles.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"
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
    std::filesystem::path tiles_dir;
    std::string path_template;  // effective
    TileFormat format = TileFormat::png;
    std::uint8_t jpeg_quality = 85;
    const std::atomic<bool>* cancel = nullptr;
    TileProgress* progress = nullptr;
    std::atomic<std::uint64_t>* tiles_written = nullptr;
    std::filesystem::path temp_dir;  // where very large levels keep their working set
    std::uint64_t slots_memory_limit = 1ull << 30;  // larger levels keep it in temp_dir
};

// Runs every level of the plan. The highest level and the final tiles of every level are
// made in rows of tiles from north to south; the source rows and the rows of the level above
// that no later tile reads are given back as the work goes on (the store's rows are
// discarded: it is of no use for another cut afterwards). Fails with "已取消" when the flag is seen before a level or
// a tile, or with the first failed tile file's text of a level (in list order) after every
// tile of that level was attempted.
Status build_pyramid(const PyramidJob& job);

}  // namespace quorvelin
