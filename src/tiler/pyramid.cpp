#include "tiler/pyramid.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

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

// Runs `body(index)` for every tile of `level` (index: its x-major list position) on the
// data-parallel pool, handing the tiles out row by row from north to south, west to east
// within a row, so that only the rows of a few tiles are in flight at a time. Whenever every
// tile of the rows above absolute row y_end is finished, `rows_done(y_end)` is called (one
// call at a time, y_end increasing).
template <class Body, class RowsDone>
void for_tiles_by_rows(const TileLevel& level, const Body& body, const RowsDone& rows_done) {
    const std::uint64_t columns = level.columns();
    const std::uint64_t rows = level.rows();
    if (level.count == 0) return;
    std::vector<std::atomic<std::uint64_t>> left(rows);
    for (auto& n : left) n.store(columns, std::memory_order_relaxed);
    std::atomic<std::uint64_t> next{0};
    std::mutex done_mutex;
    std::uint64_t done_rows = 0;
    const int workers = std::max(1, tbb::this_task_arena::max_concurrency());
    tbb::parallel_for(
        tbb::blocked_range<int>(0, workers, 1),
        [&](const tbb::blocked_range<int>&) {
            for (std::uint64_t k = next.fetch_add(1, std::memory_order_relaxed); k < level.count;
                 k = next.fetch_add(1, std::memory_order_relaxed)) {
                const std::uint64_t row = k / columns;
                body((k % columns) * rows + row);
                if (left[row].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
                std::lock_guard lock(done_mutex);
                const std::uint64_t before = done_rows;
                while (done_rows < rows && left[done_rows].load(std::memory_order_acquire) == 0) ++done_rows;
                if (done_rows != before) rows_done(static_cast<std::uint32_t>(level.y_first + done_rows));
            }
        },
        tbb::simple_partitioner());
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
        auto created = LevelSlots::create(level, t, job.temp_dir, job.slots_memory_limit);
        if (!created) return std::move(created).take_error();
        LevelSlots slots = std::move(created).value();
        const std::uint8_t z = level.zoom;
        const bool top = first;
        first = false;

        std::optional<TopTileRenderer> renderer;
        if (top) renderer.emplace(*job.store, job.affine, z, t);

        // 1. Every tile's border and whether it is kept; this is where a tile counts as done.
        std::atomic<bool> saw_cancel{false};
        const auto edges_of_tile = [&](std::uint64_t i) {
            if (cancelled(job)) {
                saw_cancel.store(true, std::memory_order_relaxed);
                return;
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
        };
        if (top) {
            // In rows, so that the source rows behind the work leave this process's memory.
            for_tiles_by_rows(level, edges_of_tile, [&](std::uint32_t y_end) {
                job.store->forget_rows(renderer->first_source_row(level, y_end));
            });
        } else {
            tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, level.count, 1),
                              [&](const tbb::blocked_range<std::uint64_t>& range) {
                                  for (std::uint64_t i = range.begin(); i != range.end(); ++i) edges_of_tile(i);
                              });
        }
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
        const auto final_tile = [&](std::uint64_t i) {
            if (!slots.kept(i)) return;
            WorkBuffers& buffers = work_buffers(t);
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
                const auto path = job.tiles_dir / tile_relative_path(job.path_template, z, c.x, c.y, extension);
                encoded = write_file_once(path, buffers.encoded);
            }
            if (!encoded) {
                failure.record(i, encoded.error());
                return;
            }
            job.tiles_written->fetch_add(1, std::memory_order_relaxed);
        };
        // In rows: behind the work, the source rows (top level) or the rows of the level above
        // that no later tile reads are given back.
        for_tiles_by_rows(level, final_tile, [&](std::uint32_t y_end) {
            if (top) {
                job.store->discard_rows(renderer->first_source_row(level, y_end));
            } else {
                above.release_rows(2 * y_end);
            }
        });
        above = std::move(slots);  // the level above this one is released here
        if (failure.index != UINT64_MAX) return make_error(failure.text);
    }
    return ok_status();
}

}  // namespace quorvelin
