#pragma once
// "cut-progress" events: the payload record, the shared per-tile counter and its throttle.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quorvelin {

struct CutProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint8_t zoom = 0;
    std::string message;
    std::string phase;  // "prepare", "load", "cut", "export", "done"
    double percent = 0.0;
};

// The payload, keys in declaration order.
OrderedJson cut_progress_json(const CutProgress& progress);

// Receives every event of one cut; called from the job's thread and from tile workers at
// the same time. Must not throw; a failed send is the sink's own business.
using CutProgressSink = std::function<void(const CutProgress&)>;

inline constexpr std::string_view kTopLevelProgressText = "切最高级 z={}（{}/{}）";
inline constexpr std::string_view kDownsampleProgressText = "金字塔下采样 z={}（{}/{}）";

// total / 100, held between 1 and 16.
std::uint64_t report_interval(std::uint64_t total);

// done / total * 80 + 15, or 95 when total is 0.
double tile_progress_percent(std::uint64_t done, std::uint64_t total);

// The finished-tile counter of one cut with its throttle.
class TileProgress {
public:
    TileProgress(std::uint64_t total, const CutProgressSink& sink)
        : total_(total), interval_(report_interval(total)), sink_(sink) {}

    // One finished tile of zoom z (kept or dropped): counts it and sends an event for the
    // cut's first tile, its last one and every multiple of the interval. `text` holds three
    // "{}": zoom, done, total.
    void report_tile_progress(std::uint8_t zoom, std::string_view text);

    std::uint64_t finished() const { return finished_.load(std::memory_order_relaxed); }
    std::uint64_t total() const { return total_; }

private:
    std::atomic<std::uint64_t> finished_{0};
    std::uint64_t total_;
    std::uint64_t interval_;
    const CutProgressSink& sink_;
};

// The load-progress callback of the cut: phase "load", percent fraction * 10 + 2.
CutProgress load_progress_event(std::string message, double fraction, std::uint8_t min_zoom);

}  // namespace quorvelin
