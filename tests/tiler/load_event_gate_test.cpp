#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tiler/load_event_gate.h"

#include "event_log.h"

namespace quorvelin {
namespace {

CutProgress load_event(double fraction) { return load_progress_event("正在解码…", fraction, 12); }

TEST(LoadEventGate, PassesEventsUntilClosedAndNoneAfter) {
    testing::EventLog sent;
    const CutProgressSink sink = sent.sink();
    LoadEventGate gate(sink);
    gate.pass(load_event(0.05));
    gate.pass(load_event(0.2));
    gate.close();
    gate.pass(load_event(1.0));
    gate.close();  // closing twice changes nothing
    gate.pass(load_event(1.0));
    EXPECT_EQ(sent.percents(), (std::vector<double>{2.5, 4.0}));
}

// An empty sink is never called: calling one throws std::bad_function_call.
TEST(LoadEventGate, WithoutASinkNothingIsSent) {
    const CutProgressSink none;
    LoadEventGate gate(none);
    EXPECT_NO_THROW(gate.pass(load_event(0.5)));
    gate.close();
    EXPECT_NO_THROW(gate.pass(load_event(1.0)));
}

// Reports from another thread while the gate closes: whatever went out had gone out in full
// when close() returned, and nothing follows.
TEST(LoadEventGate, NothingGoesOutOnceCloseHasReturned) {
    for (int round = 0; round < 50; ++round) {
        testing::EventLog sent;
        const CutProgressSink sink = sent.sink();
        LoadEventGate gate(sink);
        std::atomic<bool> started{false};
        std::atomic<bool> stop{false};
        std::thread load([&] {
            for (int i = 0; !stop.load(); ++i) {
                gate.pass(load_event((i % 100) / 100.0));
                started.store(true);
            }
        });
        while (!started.load()) std::this_thread::yield();
        gate.close();
        const std::size_t at_close = sent.percents().size();
        for (int i = 0; i < 1000; ++i) gate.pass(load_event(1.0));
        stop.store(true);
        load.join();
        EXPECT_GE(at_close, 1u);
        EXPECT_EQ(sent.percents().size(), at_close) << "round " << round;
    }
}

}  // namespace
}  // namespace quorvelin
