#include "tiler/pyramid.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tiler/downsample.h"
#include "tiler/level_slots.h"
#include "tiler/seam_blend.h"
#include "tiler/tile_pixels.h"
#include "tiler/tile_render.h"
#include "tiler/tile_writer.h"

namespace quorvelin {

namespace {

bool cancelled(const PyramidJob& job) { return job.cancel->load(std::memory_order_relaxed); }

// Per worker thread: one tile and one encoded file, reused for every tile.
struct WorkBuffers {
    std::vector<std::uint8_t> tile;
    std::vector<std::uint8_t> encoded;
};
WorkBuffers& work_buffers(std::uint32_t t) {
    thread_local WorkBuffers buffers;
    buffers.tile.resize(std::size_t{4} * t * t);
    return buffers;
}

// The halves of the four children of `c` in the level above (nullptr where a child is
// missing), in the order (2x, 2y), (2x+1, 2y), (2x, 2y+1), (2x+1, 2y+1).
void child_halves(const LevelSlots& above, TileCoord c, const std::uint8_t* out[4]) {
    for (int q = 0; q < 4; ++q) {
        const TileCoord child{2 * c.x + (q & 1), 2 * c.y + (q >> 1)};
        out[q] = nullptr;
        if (above.contains(child)) {
            const std::uint64_t i = above.index_of(child);
            if (above.kept(i)) out[q] = above.half(i);
        }
    }
}

// Border lines of a parent straight from its children's halves.
void parent_edges(const std::uint8_t* const halves[4], std::uint32_t t, TileEdges& edges) {
    const std::uint32_t h = t / 2;
    const std::size_t half_row = std::size_t{4} * h;
    auto px = [&](int q, std::uint32_t col, std::uint32_t row) -> std::uint32_t {
        return halves[q] == nullptr ? 0 : load_pixel(halves[q] + half_row * row + 4 * col);
    };
    for (std::uint32_t i = 0; i < t; ++i) {
        const int east = i < h ? 0 : 1;
        const std::uint32_t k = i < h ? i : i - h;
        edges.top[i] = px(east, k, 0);
        edges.bottom[i] = px(2 + east, k, h - 1);
        const int south = i < h ? 0 : 2;
        edges.left[i] = px(south, 0, k);
        edges.right[i] = px(south + 1, h - 1, k);
    }
}

struct LevelFailure {
    std::mutex mutex;
    std::uint64_t index = UINT64_MAX;
    std::string text;
    void record(std::uint64_t i, std::string message) {
        std::lock_guard lock(mutex);
        if (i < index) {
            index = i;
            text = std::move(message);
        }
    }
};

}  // namespace

Status build_pyramid(const PyramidJob& job) {
    const std::uint32_t t = job.tile_size;
    const std::string_view extension = tile_extension(job.format);
    LevelSlots above;  // the finished level above the current one
    bool first = true;
    for (std::size_t level_index = 0; level_index < job.plan->levels.size(); ++level_index) {
        const TileLevel& level = job.plan->levels[level_index];
        const bool last_level = level_index + 1 == job.plan->levels.size();
        if (cancelled(job)) return make_error(std::string(kCancelledText));
        auto created = LevelSlots::create(level, t, job.temp_dir);
        if (!created) return std::move(created).take_error();
        LevelSlots slots = std::move(created).value();
        const std::uint8_t z = level.zoom;
        const bool top = first;
        first = false;

        std::optional<TopTileRenderer> renderer;
        if (top) renderer.emplace(*job.store, job.affine, z, t);

        // 1. Every tile's border and whether it is kept; this is where a tile counts as done.
        std::atomic<bool> saw_cancel{false};
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, level.count, 1),
                          [&](const tbb::blocked_range<std::uint64_t>& range) {
                              for (std::uint64_t i = range.begin(); i != range.end(); ++i) {
                                  if (cancelled(job)) {
                                      saw_cancel.store(true, std::memory_order_relaxed);
                                      continue;
                                  }
                                  const TileCoord c = level.at(i);
                                  TileEdges edges = slots.edges(i);
                                  bool kept;
                                  if (top) {
                                      kept = renderer->render_edges(c, edges);
                                  } else {
                                      const std::uint8_t* halves[4];
                                      child_halves(above, c, halves);
                                      // A parent stores a pixel only where a child has a visible one.
                                      bool visible_child = false;
                                      for (int q = 0; q < 4; ++q) {
                                          if (halves[q] == nullptr) continue;
                                          const TileCoord child{2 * c.x + (q & 1), 2 * c.y + (q >> 1)};
                                          if (above.visible(above.index_of(child))) visible_child = true;
                                      }
                                      parent_edges(halves, t, edges);
                                      kept = visible_child;
                                  }
                                  slots.set_kept(i, kept);
                                  job.progress->report_tile_progress(z, top ? kTopLevelProgressText : kDownsampleProgressText);
                              }
                          });
        if (saw_cancel.load()) return make_error(std::string(kCancelledText));

        // 2. Seams, in the level's x-major order.
        blend_level_seams(level, t, [&slots](std::uint64_t i, TileEdges& edges) {
            if (!slots.kept(i)) return false;
            edges = slots.edges(i);
            return true;
        });

        // 3. Final tiles: drawn again (or assembled), given their blended border, written,
        //    and reduced for the level below.
        LevelFailure failure;
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, level.count, 1),
                          [&](const tbb::blocked_range<std::uint64_t>& range) {
                              WorkBuffers& buffers = work_buffers(t);
                              for (std::uint64_t i = range.begin(); i != range.end(); ++i) {
                                  if (!slots.kept(i)) continue;
                                  const TileCoord c = level.at(i);
                                  std::uint8_t* tile = buffers.tile.data();
                                  if (top) {
                                      renderer->render_top_tile(c, tile);
                                  } else {
                                      const std::uint8_t* halves[4];
                                      child_halves(above, c, halves);
                                      assemble_parent(halves, t, tile);
                                  }
                                  write_edges(slots.edges(i), t, tile);
                                  if (!last_level) slots.set_visible(i, reduce_tile(tile, t, slots.half(i)));
                                  Status encoded = encode_tile(job.format, tile, t, job.jpeg_quality, buffers.encoded);
                                  if (encoded) {
                                      const auto path = job.tiles_dir / tile_relative_path(job.path_template, z, c.x,
                                                                                          c.y, extension);
                                      encoded = write_file_once(path, buffers.encoded);
                                  }
                                  if (!encoded) {
                                      failure.record(i, encoded.error());
                                      continue;
                                  }
                                  job.tiles_written->fetch_add(1, std::memory_order_relaxed);
                              }
                          });
        above = std::move(slots);  // the level above this one is released here
        if (failure.index != UINT64_MAX) return make_error(failure.text);
    }
    return ok_status();
}

}  // namespace quorvelin
