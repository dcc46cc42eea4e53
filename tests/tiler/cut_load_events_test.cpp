// The image's load and the cut's own events: the progress bar never goes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "cut_fixture.h"

namespace quorvelin {
namespace {

using namespace quorvelin::testing;

// The image's rows still arrive while the tiles are made; its load messages stop where the
// tiles' begin, so the bar never goes back.
TEST(CutJob, EventsGoForwardWhileTheImageStillLoads) {
    CutFolder f("forward", 3000, 2400);
    EventLog log;
    auto result = run_cut_job(f.request(15, 19), log.sink(), fresh_flag());
    ASSERT_TRUE(result.ok()) << result.error();
    const auto events = log.events();
    // Tile events leave the workers in no set order, so only the phases are held to it: once
    // the tiles have begun at 15 %, nothing lower comes.
    bool tiles_begun = false;
    double before_tiles = 0.0;
    for (const auto& e : events) {
        tiles_begun = tiles_begun || e.phase == "cut";
        if (tiles_begun) {
            EXPECT_NE(e.phase, "load") << e.message;
            EXPECT_GE(e.percent, 15.0) << e.phase << " " << e.message;
        } else {
            EXPECT_GE(e.percent, before_tiles) << e.phase << " " << e.message;
            before_tiles = e.percent;
        }
    }
    EXPECT_TRUE(tiles_begun);
    EXPECT_EQ(events.back().phase, "done");
}

// The image's load ends on a thread of its own, and may end only after the job has reported
// 13 %: here the job's thread is held at that event until the load has made its last report.
// None of the load's reports follows the 13 % event, so the bar never goes back.
TEST(CutJob, NoLoadEventFollowsTheClearingEvenWhenTheLoadEndsLate) {
    CutFolder f("late_load");
    std::mutex mutex;
    std::condition_variable changed;
    bool load_ended = false;
    std::vector<CutProgress> events;
    const CutProgressSink sink = [&](const CutProgress& p) {
        std::unique_lock lock(mutex);
        events.push_back(p);
        if (p.percent == 13.0) changed.wait(lock, [&] { return load_ended; });
    };
    // The load's own last report is "原图已加载" (fraction 1), made on its thread once every
    // row is there.
    const ImageLoadStart start_load = [&](const std::string& path, const LoadProgress& progress, const LoadRoom& room) {
        return start_pixel_store_load(
            path,
            [&, progress](const std::string& message, double fraction) {
                progress(message, fraction);
                if (fraction < 1.0) return;
                std::lock_guard lock(mutex);
                load_ended = true;
                changed.notify_all();
            },
            kPixelStoreMemoryLimit, false, 0, room);
    };
    auto result = run_cut_job(f.request(), sink, fresh_flag(), start_load);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(load_ended);

    std::lock_guard lock(mutex);
    const auto clearing = std::find_if(events.begin(), events.end(), [](const CutProgress& e) { return e.percent == 13.0; });
    ASSERT_NE(clearing, events.end());
    EXPECT_EQ(clearing->message, "正在清空输出目录…");
    for (auto e = events.begin(); e != clearing; ++e) EXPECT_LE(e->percent, 12.0) << e->message;
    for (auto e = clearing; e != events.end(); ++e) {
        EXPECT_NE(e->phase, "load") << e->message;
        EXPECT_GE(e->percent, 13.0) << e->message;
    }
    EXPECT_EQ(events.back().phase, "done");
}

}  // namespace
}  // namespace quorvelin
