#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "app/dispatcher.h"
#include "fixtures/temp_folder.h"
#include "fixtures/thread_limit.h"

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
    ASSERT_TRUE(runtime.spawn([&] {
        first_started.set_value();
        release_first.get_future().wait();
    }).ok());
    first_started.get_future().wait();
    // The second task must not wait for the first, which blocks until released.
    ASSERT_TRUE(runtime.spawn([&] { second_done.set_value(); }).ok());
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

// A starter that refuses threads as a thread limit does: each entry of `plan` says whether that
// start succeeds; starts beyond the plan succeed.
struct RefusingStarter {
    std::vector<bool> plan;
    int asked = 0;
    ThreadStarter starter() {
        return [this](std::function<void()> work) {
            const int k = asked++;
            if (k < static_cast<int>(plan.size()) && !plan[k]) throw std::system_error(EAGAIN, std::generic_category());
            start_detached_thread(std::move(work));
        };
    }
};

constexpr std::string_view kNoThreadText = "无法启动后台任务：Resource temporarily unavailable";

// A task whose thread cannot start is dropped with its reason, and its place is given back:
// with room for one thread, the next task starts one and runs.
TEST(TaskRuntime, ATaskWhoseThreadCannotStartFailsAloneAndGivesItsPlaceBack) {
    RefusingStarter refusing{{false}};
    TaskRuntime runtime(1, refusing.starter());
    bool first_ran = false;
    const Status first = runtime.spawn([&] { first_ran = true; });
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), kNoThreadText);
    EXPECT_EQ(refusing.asked, 1);

    std::promise<void> second_ran;
    ASSERT_TRUE(runtime.spawn([&] { second_ran.set_value(); }).ok());
    EXPECT_EQ(refusing.asked, 2);
    second_ran.get_future().wait();
    EXPECT_FALSE(first_ran);
}

// Each asynchronous command whose task cannot start answers at once with its own failure text;
// the command after it runs.
TEST(Dispatcher, AnAsynchronousCommandWithoutAThreadAnswersWithItsFailureText) {
    const std::pair<const char*, std::string> cases[] = {
        {"start_cut", "切图任务异常: "},
        {"probe_image", "加载任务异常: "},
        {"upload_output_dir", "上传任务异常: "},
        {"check_app_update", "检查更新异常: "},
        {"download_app_update", "下载更新异常: "},
    };
    for (const auto& [name, prefix] : cases) {
        RefusingStarter refusing{{false}};
        TaskRuntime runtime(4, refusing.starter());
        CommandEnv env;
        env.runtime = &runtime;
        std::vector<CommandReply> replies;
        ASSERT_TRUE(invoke_dispatch(name, Json::object(), [&](CommandReply r) { replies.push_back(std::move(r)); }, env));
        // Answered before the dispatcher returned, on the caller's thread.
        ASSERT_EQ(replies.size(), 1u) << name;
        EXPECT_FALSE(replies[0].ok) << name;
        EXPECT_EQ(replies[0].body, prefix + std::string(kNoThreadText)) << name;
    }
}

// Under the system's own thread limit: a probe whose thread cannot start answers with the
// system's reason, and once threads can start again the next probe runs.
TEST(ThreadLimitDeathTest, AProbeWithoutAThreadFailsAloneUnderARealLimit) {
    if (!test::can_limit_threads()) GTEST_SKIP() << "no thread limit can be set here (needs root)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto probe = [](CommandEnv& env) {
        std::promise<CommandReply> reply;
        Json args = Json::object();
        args["req"] = Json::object({{"path", "/nonexistent/quorvelin-no-such-image.png"}});
        invoke_dispatch("probe_image", std::move(args), [&](CommandReply r) { reply.set_value(std::move(r)); }, env);
        return reply.get_future().get();
    };
    const auto limited = [&] {
        test::TempFolder folder;
        if (!test::limit_threads(0, folder.path())) return false;
        TaskRuntime runtime;
        CommandEnv env;
        env.runtime = &runtime;
        const CommandReply refused = probe(env);
        std::fprintf(stderr, "under the limit: %s\n", refused.body.c_str());
        if (refused.ok || refused.body != "加载任务异常: " + std::string(kNoThreadText)) return false;
        if (!test::raise_thread_limit()) return false;
        const CommandReply ran = probe(env);
        std::fprintf(stderr, "after it: %s\n", ran.body.c_str());
        return !ran.ok && ran.body == "无法打开图片: No such file or directory";
    };
    EXPECT_EXIT(test::end_child(limited()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvelin
