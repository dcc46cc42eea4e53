/*
 * Builds cut-progress events and their payload. Tile workers share one TileProgress, whose atomic
 * counter counts every finished tile but lets only a throttled few events reach the sink. Load
 * events map their fraction to 2–12 percent, and tiles map to 15–95 percent.
 */
#include "tiler/cut_progress.h"

#include <algorithm>

#include "common/text.h"

namespace quorvelin {

OrderedJson cut_progress_json(const CutProgress& progress) {
    OrderedJson out = OrderedJson::object();
    out["done"] = progress.done;
    out["total"] = progress.total;
    out["zoom"] = progress.zoom;
    out["message"] = progress.message;
    out["phase"] = progress.phase;
    out["percent"] = progress.percent;
    return out;
}

// For example, a total of 5000 gives 50, which is clamped to 16, while a total of 50 gives 0,
// which is raised to 1, so every tile reports.
std::uint64_t report_interval(std::uint64_t total) { return std::clamp<std::uint64_t>(total / 100, 1, 16); }

double tile_progress_percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 95.0;
    return static_cast<double>(done) / static_cast<double>(total) * 80.0 + 15.0;
}

void TileProgress::report_tile_progress(std::uint8_t zoom, std::string_view text) {
    const std::uint64_t before = finished_.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t done = before + 1;
    // Only the thread whose increment produced a given count sees it, so each qualifying count is
    // reported once, though events may reach the sink out of order.
    if (!(before == 0 || done == total_ || done % interval_ == 0)) return;
    CutProgress event;
    event.done = done;
    event.total = total_;
    event.zoom = zoom;
    event.message = fill_placeholders(text, {std::to_string(zoom), std::to_string(done), std::to_string(total_)});
    event.phase = "cut";
    event.percent = tile_progress_percent(done, total_);
    if (sink_) sink_(event);
}

CutProgress load_progress_event(std::string message, double fraction, std::uint8_t min_zoom) {
    CutProgress event;
    event.zoom = min_zoom;
    event.message = std::move(message);
    event.phase = "load";
    event.percent = fraction * 10.0 + 2.0;
    return event;
}

}  // namespace quorvelin
