#include "tiler/pyramid.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "tiler/downsample.h"
#include "tiler/level_slots.h"
#include "tiler/seam_blend.h"
#include "tiler/tile_pixels.h"
#include "tiler/tile_render.h"
#include "tiler/tile_workers.h"
#include "tiler/tile_writer.h"

namespace quorvelin {

namespace {

bool cancelled(const PyramidJob& job) { return job.cancel->load(std::memory_order_relaxed); }

// Rows of tiles a level takes into one batch: enough tiles to keep every worker busy, in
// whole rows.
std::uint32_t batch_rows(const TileLevel& level, unsigned workers) {
    const std::uint32_t columns = std::max<std::uint32_t>(1, level.columns());
    return std::max<std::uint32_t>(1, (2 * workers + columns - 1) / columns);
}

// The highest level's rows held at once: a batch's rows being written, and the rows whose
// borders it computes, at most one batch and a row beyond them.
std::uint64_t held_rows(std::uint32_t batch) { return 2 * std::uint64_t{batch} + 1; }

// A level's rows of slots touched and not yet given back. A batch computes borders up to a
// batch and a row past the rows it writes, which themselves run a batch ahead of the last
// written rows the level below has read; the level below writes its rows a batch later than
// the rows they read were written, each of its rows reading two of this level's.
std::uint64_t slot_rows(std::uint32_t batch) { return 4 * std::uint64_t{batch} + 6; }

// Beside the rows themselves, at each end of a level's touched rows: a huge page that is
// faulted in whole, or given back only in part.
constexpr std::uint64_t kSlotPageSlack = std::uint64_t{4} << 20;

// Per worker thread beside its tile and its encoder: the stack it touches, its allocator's own.
constexpr std::uint64_t kWorkerOverhead = std::uint64_t{1} << 20;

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

// One level of the cascade: its slots and how far each step has come, in rows of tiles
// counted from the level's first row.
struct LevelRun {
    const TileLevel* level = nullptr;
    LevelSlots slots;
    bool top = false;
    bool last = false;
    std::uint32_t rows = 0;
    std::uint32_t edges_done = 0;   // rows whose borders are computed (and their seams blended)
    std::uint32_t final_rows = 0;   // rows whose borders are final
    std::uint32_t finals_done = 0;  // rows whose tiles are written
    std::uint32_t rows_per_batch = 1;
    LevelFailure failure;

    bool complete() const { return finals_done == rows; }
    std::uint64_t index(std::uint32_t row, std::uint32_t column) const {
        return std::uint64_t{column} * rows + row;
    }
};

enum class Step : std::uint8_t { final_tile, edges };

struct WorkItem {
    std::uint32_t level;
    Step step;
    std::uint64_t index;
};

// The whole cut as one cascade of rows: the highest level's rows of tiles are drawn as soon as
// the source rows they read have arrived, and a lower level's row as soon as the two rows of
// the level above it are written. Work goes out in batches to the cut's worker threads; between
// batches this thread blends the seams of the rows whose borders came in, in the order of the
// whole-level blend, and gives back what no later tile reads.
class PyramidRun {
public:
    explicit PyramidRun(const PyramidJob& job) : job_(job), t_(job.tile_size), extension_(tile_extension(job.format)) {}

    Status run() {
        const auto& levels = job_.plan->levels;
        if (Status made = start_levels(); !made) return made;
        if (levels.empty()) return ok_status();
        if (cancelled(job_)) return make_error(std::string(kCancelledText));
        renderer_.emplace(*job_.store, job_.affine, levels.front().zoom, t_);
        held_.resize(runs_.front().rows);

        std::vector<WorkItem> items;
        for (;;) {
            if (cancelled(job_)) return make_error(std::string(kCancelledText));
            // A level whose tiles are all attempted ends the cut with its first failure; the
            // levels below a failed one get no more work.
            std::size_t active = runs_.size();
            for (std::size_t i = 0; i < runs_.size(); ++i) {
                if (runs_[i].failure.index == UINT64_MAX) continue;
                if (runs_[i].complete()) return make_error(runs_[i].failure.text);
                active = i + 1;
                break;
            }
            bool all_complete = true;
            for (std::size_t i = 0; i < active; ++i) all_complete = all_complete && runs_[i].complete();
            if (all_complete) return ok_status();

            std::vector<std::pair<std::uint32_t, std::uint32_t>> finals(active), edges(active);
            items.clear();
            for (std::size_t i = 0; i < active; ++i) {
                LevelRun& run = runs_[i];
                const std::uint32_t finals_end = std::min(run.final_rows, run.finals_done + run.rows_per_batch);
                const std::uint32_t edges_end =
                    edges_ready_end(i, std::min(run.rows, finals_end + run.rows_per_batch + 1));
                finals[i] = {run.finals_done, finals_end};
                edges[i] = {run.edges_done, edges_end};
            }
            for (const Step step : {Step::final_tile, Step::edges}) {
                for (std::size_t i = 0; i < active; ++i) {
                    const auto [first, end] = step == Step::final_tile ? finals[i] : edges[i];
                    for (std::uint32_t r = first; r < end; ++r) {
                        for (std::uint32_t column = 0; column < runs_[i].level->columns(); ++column) {
                            items.push_back({static_cast<std::uint32_t>(i), step, runs_[i].index(r, column)});
                        }
                    }
                }
            }

            if (items.empty()) {
                // Nothing can go on before more of the source has arrived.
                const LevelRun& top = runs_.front();
                if (top.edges_done == top.rows) return make_error("金字塔无法继续");
                const std::uint32_t needed =
                    renderer_->source_rows_needed(*top.level, top.level->y_first + top.edges_done + 1);
                if (job_.store->wait_rows(needed) < needed) return make_error("原图未完整加载");
                continue;
            }

            for (std::uint32_t r = edges[0].first; r < edges[0].second; ++r) hold_row(r);
            run_items(items);
            for (std::uint32_t r = finals[0].first; r < finals[0].second; ++r) let_go_row(r);
            if (saw_cancel_.load()) return make_error(std::string(kCancelledText));

            for (std::size_t i = 0; i < active; ++i) {
                LevelRun& run = runs_[i];
                for (std::uint32_t r = edges[i].first; r < edges[i].second; ++r) {
                    blend_row_seams(*run.level, t_, run.level->y_first + r, [&run](std::uint64_t k, TileEdges& e) {
                        if (!run.slots.kept(k)) return false;
                        e = run.slots.edges(k);
                        return true;
                    });
                }
                run.edges_done = edges[i].second;
                run.final_rows = run.edges_done == run.rows ? run.rows : (run.edges_done == 0 ? 0 : run.edges_done - 1);
                if (finals[i].second == run.finals_done) continue;
                run.finals_done = finals[i].second;
                // Behind the written rows: the source rows (highest level) or the rows of the
                // level above that no later tile reads; the last level's own borders.
                const std::uint32_t y_end = run.level->y_first + run.finals_done;
                if (run.top) {
                    job_.store->discard_rows(run.complete() ? job_.store->height()
                                                            : renderer_->first_source_row(*run.level, y_end));
                } else {
                    runs_[i - 1].slots.release_rows(2 * y_end);
                }
                if (run.last) run.slots.release_rows(y_end);
            }
        }
    }

private:
    // The cut's workers, every level's slots and its share of a batch.
    Status start_levels() {
        const auto& levels = job_.plan->levels;
        runs_ = std::vector<LevelRun>(levels.size());
        const unsigned wanted = job_.workers != 0 ? job_.workers : TileWorkers::processors();
        workers_.emplace(wanted - 1, job_.start_thread);
        const unsigned workers = workers_->count();
        for (std::size_t i = 0; i < levels.size(); ++i) {
            auto created = LevelSlots::create(levels[i], t_, job_.temp_dir, job_.slots_memory_limit);
            if (!created) return std::move(created).take_error();
            LevelRun& run = runs_[i];
            run.level = &levels[i];
            run.slots = std::move(created).value();
            run.top = i == 0;
            run.last = i + 1 == levels.size();
            run.rows = levels[i].rows();
            run.rows_per_batch = batch_rows(levels[i], workers);
        }
        return ok_status();
    }

    // One past the last row (relative, at most `limit`) whose borders can be computed now.
    std::uint32_t edges_ready_end(std::size_t i, std::uint32_t limit) const {
        const LevelRun& run = runs_[i];
        if (run.top) {
            const std::uint32_t ready = job_.store->rows_ready();
            std::uint32_t r = run.edges_done;
            while (r < limit && renderer_->source_rows_needed(*run.level, run.level->y_first + r + 1) <= ready) ++r;
            return std::max(r, run.edges_done);
        }
        const LevelRun& above = runs_[i - 1];
        if (above.complete()) return std::max(limit, run.edges_done);
        // Row y needs the rows 2y and 2y + 1 of the level above that lie in it.
        const std::uint64_t written_end = std::uint64_t{above.level->y_first} + above.finals_done;
        std::uint32_t r = run.edges_done;
        while (r < limit) {
            const std::uint64_t needed_end =
                std::min<std::uint64_t>(2 * (std::uint64_t{run.level->y_first} + r + 1), std::uint64_t{above.level->y_last} + 1);
            if (needed_end > written_end) break;
            ++r;
        }
        return r;
    }

    // Every worker takes the next item until none is left.
    void run_items(const std::vector<WorkItem>& items) {
        std::atomic<std::size_t> next{0};
        workers_->run([&] {
            for (std::size_t k = next.fetch_add(1, std::memory_order_relaxed); k < items.size();
                 k = next.fetch_add(1, std::memory_order_relaxed)) {
                if (cancelled(job_)) {
                    saw_cancel_.store(true, std::memory_order_relaxed);
                    return;
                }
                const WorkItem& item = items[k];
                if (item.step == Step::edges) {
                    edges_of_tile(item.level, item.index);
                } else {
                    final_tile(item.level, item.index);
                }
            }
        });
    }

    // The tile's border and whether it is kept (the highest level's tiles are drawn whole here
    // and held); this is where a tile counts as done.
    void edges_of_tile(std::uint32_t level_index, std::uint64_t i) {
        LevelRun& run = runs_[level_index];
        const TileCoord c = run.level->at(i);
        TileEdges edges = run.slots.edges(i);
        bool kept;
        if (run.top) {
            std::uint8_t* tile = held_tile(i);
            kept = renderer_->render_top_tile(c, tile);
            read_edges(tile, t_, edges);
        } else {
            const LevelSlots& above = runs_[level_index - 1].slots;
            const std::uint8_t* halves[4];
            child_halves(above, c, halves);
            // A parent stores a pixel only where a child has a visible one.
            bool visible_child = false;
            for (int q = 0; q < 4; ++q) {
                if (halves[q] == nullptr) continue;
                const TileCoord child{2 * c.x + (q & 1), 2 * c.y + (q >> 1)};
                if (above.visible(above.index_of(child))) visible_child = true;
            }
            parent_edges(halves, t_, edges);
            kept = visible_child;
        }
        run.slots.set_kept(i, kept);
        job_.progress->report_tile_progress(run.level->zoom, run.top ? kTopLevelProgressText : kDownsampleProgressText);
    }

    // The final tile: the held drawing (or its children's halves assembled), given its
    // blended border, reduced for the level below, encoded and written.
    void final_tile(std::uint32_t level_index, std::uint64_t i) {
        LevelRun& run = runs_[level_index];
        if (!run.slots.kept(i)) return;
        WorkBuffers& buffers = work_buffers(t_);
        const TileCoord c = run.level->at(i);
        std::uint8_t* tile = buffers.tile.data();
        if (run.top) {
            tile = held_tile(i);
        } else {
            const std::uint8_t* halves[4];
            child_halves(runs_[level_index - 1].slots, c, halves);
            assemble_parent(halves, t_, tile);
        }
        write_edges(run.slots.edges(i), t_, tile);
        if (!run.last) run.slots.set_visible(i, reduce_tile(tile, t_, run.slots.half(i)));
        Status encoded = encode_tile(job_.format, tile, t_, job_.jpeg_quality, buffers.encoded);
        if (encoded) {
            encoded = write_file_below(
                job_.tiles_fd, tile_relative_path(job_.path_template, run.level->zoom, c.x, c.y, extension_),
                buffers.encoded);
        }
        if (!encoded) {
            run.failure.record(i, encoded.error());
            return;
        }
        job_.tiles_written->fetch_add(1, std::memory_order_relaxed);
    }

    // The highest level's tiles are drawn once, when their row comes in, and held until their
    // borders are final: one buffer of a whole row of tiles per row in flight.
    std::uint8_t* held_tile(std::uint64_t i) {
        const LevelRun& top = runs_.front();
        const std::uint64_t row = i % top.rows;
        const std::uint64_t column = i / top.rows;
        return held_[row].data() + column * tile_bytes();
    }
    std::size_t tile_bytes() const { return std::size_t{4} * t_ * t_; }
    void hold_row(std::uint32_t row) {
        if (pool_.empty()) {
            held_[row].resize(tile_bytes() * runs_.front().level->columns());
        } else {
            held_[row] = std::move(pool_.back());
            pool_.pop_back();
        }
    }
    void let_go_row(std::uint32_t row) { pool_.push_back(std::move(held_[row])); }

    const PyramidJob& job_;
    const std::uint32_t t_;
    const std::string_view extension_;
    std::vector<std::vector<std::uint8_t>> held_;  // per row of the highest level
    std::vector<std::vector<std::uint8_t>> pool_;  // row buffers to use again
    std::vector<LevelRun> runs_;
    std::optional<TopTileRenderer> renderer_;
    std::atomic<bool> saw_cancel_{false};
    std::optional<TileWorkers> workers_;  // last: its threads end before what they use
};

}  // namespace

Status build_pyramid(const PyramidJob& job) { return PyramidRun(job).run(); }

std::uint64_t pyramid_memory(const TilePlan& plan, std::uint32_t t, TileFormat format, unsigned workers) {
    if (workers == 0) workers = TileWorkers::processors();
    const std::uint64_t tile = std::uint64_t{4} * t * t;
    std::uint64_t bytes = workers * (tile + encoder_memory(format, t) + kWorkerOverhead);
    for (std::size_t i = 0; i < plan.levels.size(); ++i) {
        const TileLevel& level = plan.levels[i];
        if (level.count == 0) continue;
        const std::uint32_t batch = batch_rows(level, workers);
        if (i == 0) bytes += std::min<std::uint64_t>(held_rows(batch), level.rows()) * level.columns() * tile;
        const std::uint64_t rows = std::min<std::uint64_t>(slot_rows(batch), level.rows());
        bytes += std::min(LevelSlots::level_bytes(level, t),
                          rows * level.columns() * LevelSlots::slot_bytes(t) + kSlotPageSlack);
    }
    return bytes;
}

}  // namespace quorvelin
