#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/dispatcher.h"

namespace quorvelin {
namespace {

struct Capture {
    std::promise<CommandReply> promise;
    ReplyFn fn() {
        return [this](CommandReply r) { promise.set_value(std::move(r)); };
    }
};

TEST(Dispatcher, UnknownNamesAreNotHandled) {
    CommandEnv env;
    for (const char* name : {"nope", "Cancel_cut", "cancel_cut ", "CANCEL_CUT", ""}) {
        bool replied = false;
        EXPECT_FALSE(invoke_dispatch(name, Json::object(), [&](CommandReply) { replied = true; }, env)) << name;
        EXPECT_FALSE(replied);
    }
    EXPECT_EQ(unknown_command_text("nope"), "Command nope not found");
}

TEST(Dispatcher, CancelCutSetsTheFlagAndRepliesNull) {
    CommandEnv env;
    CancelFlag held_by_job = env.state->cancel_flag;
    ASSERT_FALSE(held_by_job->load());
    Capture capture;
    ASSERT_TRUE(invoke_dispatch("cancel_cut", Json::parse(R"({"unrelated": [1, 2]})"), capture.fn(), env));
    auto reply = capture.promise.get_future().get();
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.body, "null");
    EXPECT_TRUE(held_by_job->load());
    // A second cancel while nothing runs is harmless and keeps the flag set.
    Capture again;
    ASSERT_TRUE(invoke_dispatch("cancel_cut", Json(), again.fn(), env));
    EXPECT_EQ(again.promise.get_future().get().body, "null");
    EXPECT_TRUE(held_by_job->load());
}

TEST(TaskRuntime, RunsTasksConcurrently) {
    TaskRuntime runtime(4);
    std::promise<void> first_started;
    std::promise<void> release_first;
    std::promise<void> second_done;
    runtime.spawn([&] {
        first_started.set_value();
        release_first.get_future().wait();
    });
    first_started.get_future().wait();
    // The second task must not wait for the first, which blocks until released.
    runtime.spawn([&] { second_done.set_value(); });
    EXPECT_EQ(second_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release_first.set_value();
}

// Whatever a body throws, out of memory included, becomes the reply's error text: the
// synchronous path runs on the shell's loop, where an exception would end the process.
TEST(Dispatcher, ExceptionsOfABodyBecomeItsErrorText) {
    CommandEnv env;
    struct Case {
        std::string_view failure_text;
        std::function<void()> thrower;
        std::string error;
    };
    const Case cases[] = {
        {"", [] { throw std::bad_alloc(); }, "memory allocation failed"},
        {"", [] { throw std::runtime_error("broken"); }, "broken"},
        {"", [] { throw 5; }, "an exception of unknown type left the command"},
        {"加载任务异常: {}", [] { throw 5; }, "加载任务异常: an exception of unknown type left the command"},
        {"切图任务异常: {}", [] { throw std::bad_alloc(); }, "切图任务异常: memory allocation failed"},
    };
    for (const auto& c : cases) {
        const CommandEntry entry{"thrower", RunMode::sync, c.failure_text,
                                 [&c](const Json&, CommandEnv&) -> Result<std::string> {
                                     c.thrower();
                                     return std::string("null");
                                 }};
        const CommandReply reply = run_command(entry, Json::object(), env);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.body, c.error);
    }
}

}  // namespace
}  // namespace quorvelin
