#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/json_write.h"
#include "tiler/cut_progress.h"

namespace quorvelin {
namespace {

TEST(CutProgress, ReportInterval) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1},    {1, 1},     {199, 1},   {250, 2},
                                                             {1000, 10}, {1599, 15}, {1600, 16}, {1000000, 16}};
    for (auto [total, interval] : cases) EXPECT_EQ(report_interval(total), interval) << total;
}

std::vector<CutProgress> run_tiles(std::uint64_t total, std::uint64_t finished, std::uint8_t zoom = 7) {
    std::vector<CutProgress> events;
    std::mutex mutex;
    CutProgressSink sink = [&](const CutProgress& p) {
        std::lock_guard lock(mutex);
        events.push_back(p);
    };
    TileProgress progress(total, sink);
    for (std::uint64_t i = 0; i < finished; ++i) progress.report_tile_progress(zoom, kTopLevelProgressText);
    return events;
}

TEST(CutProgress, ThrottledTileEvents) {
    {
        const auto events = run_tiles(250, 250);
        std::vector<std::uint64_t> done;
        for (const auto& e : events) done.push_back(e.done);
        ASSERT_EQ(done.size(), 126u);  // 1, then 2, 4, ..., 250
        EXPECT_EQ(done[0], 1u);
        EXPECT_EQ(done[1], 2u);
        EXPECT_EQ(done[2], 4u);
        EXPECT_EQ(done.back(), 250u);
    }
    {
        const auto events = run_tiles(3200, 3200);
        ASSERT_EQ(events.size(), 201u);  // 1, 16, 32, ..., 3200
        EXPECT_EQ(events[1].done, 16u);
        EXPECT_EQ(events[200].done, 3200u);
        EXPECT_EQ(events[200].percent, 95.0);
    }
    {
        const auto events = run_tiles(1, 1, 3);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].done, 1u);
        EXPECT_EQ(events[0].total, 1u);
        EXPECT_EQ(events[0].percent, 95.0);
        EXPECT_EQ(events[0].zoom, 3);
        EXPECT_EQ(events[0].phase, "cut");
        EXPECT_EQ(events[0].message, "切最高级 z=3（1/1）");
    }
}

TEST(CutProgress, PercentArithmetic) {
    EXPECT_EQ(tile_progress_percent(0, 0), 95.0);
    EXPECT_EQ(tile_progress_percent(1, 3), 1.0 / 3.0 * 80.0 + 15.0);
    EXPECT_EQ(tile_progress_percent(2, 4), 55.0);
    const CutProgress load = load_progress_event("原图已加载", 1.0, 12);
    EXPECT_EQ(load.percent, 12.0);
    EXPECT_EQ(load.phase, "load");
    EXPECT_EQ(load.zoom, 12);
    EXPECT_EQ(load_progress_event("x", 0.05, 0).percent, 0.05 * 10.0 + 2.0);
}

TEST(CutProgress, PayloadKeysInOrder) {
    CutProgress p;
    p.done = 3;
    p.total = 9;
    p.zoom = 16;
    p.message = "金字塔下采样 z=16（3/9）";
    p.phase = "cut";
    p.percent = 1.0;
    EXPECT_EQ(write_json(cut_progress_json(p)),
              R"({"done":3,"total":9,"zoom":16,"message":"金字塔下采样 z=16（3/9）","phase":"cut","percent":1.0})");
}

}  // namespace
}  // namespace quorvelin
