/*
 * Checks how cut progress is counted and reported: how many finished tiles pass between events,
 * the events a TileProgress sends through its sink, the percent ranges for loading and cutting,
 * and the key order of the event's JSON. Tile events come from a TileProgress fed one finished
 * tile at a time, and an EventLog collects them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/json_write.h"
#include "tiler/cut_progress.h"

#include "event_log.h"

namespace quorvelin {
namespace {

// The expected intervals follow total / 100, held between 1 and 16: 250 gives 2, 1599 gives 15,
// and 1000000 stops at 16.
TEST(CutProgress, ReportInterval) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1},    {1, 1},     {199, 1},   {250, 2},
                                                             {1000, 10}, {1599, 15}, {1600, 16}, {1000000, 16}};
    for (auto [total, interval] : cases) EXPECT_EQ(report_interval(total), interval) << total;
}

// The log is declared first so that it is destroyed last, after the TileProgress that calls its
// sink.
std::vector<CutProgress> run_tiles(std::uint64_t total, std::uint64_t finished, std::uint8_t zoom = 7) {
    testing::EventLog log;
    const CutProgressSink sink = log.sink();
    TileProgress progress(total, sink);
    for (std::uint64_t i = 0; i < finished; ++i) progress.report_tile_progress(zoom, kTopLevelProgressText);
    return log.events();
}

TEST(CutProgress, ThrottledTileEvents) {
    struct Case {
        std::uint64_t total;  // tiles, all of them finished
        std::uint8_t zoom;
        std::uint64_t every;  // after the first tile, an event every this many tiles
        std::size_t events;
        const char* last_message;
    };
    const Case cases[] = {
        {250, 7, 2, 126, "切最高级 z=7（250/250）"},        // 1, then 2, 4, ..., 250
        {3200, 7, 16, 201, "切最高级 z=7（3200/3200）"},    // 1, then 16, 32, ..., 3200
        {1, 3, 1, 1, "切最高级 z=3（1/1）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        const auto events = run_tiles(c.total, c.total, c.zoom);
        ASSERT_EQ(events.size(), c.events);
        EXPECT_EQ(events[0].done, 1u);
        // Event 0 is the first tile, so event i stands at tile i * every; with 250 tiles and every
        // 2, event 125 is tile 250.
        for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].done, i * c.every) << "event " << i;
        for (const CutProgress& e : events) {
            EXPECT_EQ(e.total, c.total);
            EXPECT_EQ(e.zoom, c.zoom);
            EXPECT_EQ(e.phase, "cut");
        }
        EXPECT_EQ(events.back().done, c.total);
        // The last tile gives the top of the cut range: 250/250 * 80 + 15 = 95.
        EXPECT_EQ(events.back().percent, 95.0);
        EXPECT_EQ(events.back().message, c.last_message);
    }
}

TEST(CutProgress, PercentArithmetic) {
    // Cutting spans 15 to 95 as done / total * 80 + 15, so 2 of 4 gives 55, and a total of zero
    // counts as finished.
    EXPECT_EQ(tile_progress_percent(0, 0), 95.0);
    EXPECT_EQ(tile_progress_percent(1, 3), 1.0 / 3.0 * 80.0 + 15.0);
    EXPECT_EQ(tile_progress_percent(2, 4), 55.0);
    // Loading spans 2 to 12 as fraction * 10 + 2, so 1.0 gives 12 and 0.05 gives 2.5.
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
    // The keys come out in this fixed order, and a whole percent is still written with its decimal
    // point.
    EXPECT_EQ(write_json(cut_progress_json(p)),
              R"({"done":3,"total":9,"zoom":16,"message":"金字塔下采样 z=16（3/9）","phase":"cut","percent":1.0})");
}

}  // namespace
}  // namespace quorvelin
