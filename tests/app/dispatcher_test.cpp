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
#include "fixtures/command_call.h"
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

// The environment of an upload whose arguments are all sound: it ends at once with "unknown
// path", before anything is read or sent.
CommandEnv upload_env_without_home() {
    CommandEnv env;
    env.app_data_dir = []() -> Result<std::filesystem::path> { return make_error("unknown path"); };
    return env;
}

CommandReply call_upload(const Json& req, const Json& more = Json::object()) {
    CommandEnv env = upload_env_without_home();
    Json args = more;
    args["req"] = req;
    return test::call_command("upload_output_dir", std::move(args), env);
}

// The page names its upload; the name goes out with every event, so it is a short plain text.
TEST(Dispatcher, AnUploadsNameIsAShortPlainText) {
    const std::string refused_reason = ", expected at most 128 ASCII letters, digits, `-`, `_` or `.`";
    const std::string prefix = "invalid args `uploadId` for command `upload_output_dir`: ";
    struct Case {
        Json id;
        std::string reply;  // "unknown path" when the name is taken
    };
    const std::string longest(128, 'a');
    const Case cases[] = {
        {longest, "unknown path"},
        {"page-0011223344556677", "unknown path"},
        {"A.b_c-9", "unknown path"},
        {"", "unknown path"},       // no name: the core makes one
        {nullptr, "unknown path"},  // likewise
        {longest + "a", prefix + "invalid value: string \"" + longest + "a\"" + refused_reason},
        {"a/b", prefix + "invalid value: string \"a/b\"" + refused_reason},
        {"中", prefix + "invalid value: string \"中\"" + refused_reason},
        {"a b", prefix + "invalid value: string \"a b\"" + refused_reason},
        {"a\nb", prefix + "invalid value: string \"a\\nb\"" + refused_reason},
        {std::string("a\0b", 3), prefix + "invalid value: string \"a\\u0000b\"" + refused_reason},
        {"a:b", prefix + "invalid value: string \"a:b\"" + refused_reason},
        {7, prefix + "invalid type: integer `7`, expected a string"},
        {Json::array({"a"}), prefix + "invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.dump());
        const CommandReply reply = call_upload(Json::object({{"outputDir", "/srv/out"}}), Json::object({{"uploadId", c.id}}));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.body, c.reply);
    }
    // A name of many megabytes is refused at once, the reply quoting only its start.
    const CommandReply huge =
        call_upload(Json::object({{"outputDir", "/srv/out"}}), Json::object({{"uploadId", std::string(8 << 20, 'x')}}));
    EXPECT_EQ(huge.body.rfind(prefix + "invalid value: string \"xxx", 0), 0u) << huge.body.substr(0, 200);
    EXPECT_LT(huge.body.size(), 4096u);
}

// The folder to publish is named as a cut's output folder is: a complete path without NUL bytes,
// refused with the cut's own texts.
TEST(Dispatcher, AnUploadsFolderIsACompletePathAsACutsIs) {
    const std::string relative = "输出目录必须是完整的绝对路径（以 / 开头）：";
    const std::pair<std::string, std::string> cases[] = {
        {".", relative + "."},
        {"rel/dir", relative + "rel/dir"},
        {"./out", relative + "./out"},
        {"../out", relative + "../out"},
        {"~/out", relative + "~/out"},
        {" /srv/out", relative + " /srv/out"},
        {"/srv/out", "unknown path"},
        {"/", "unknown path"},
        {"", "unknown path"},  // no folder at all: the upload names it missing
    };
    for (const auto& [dir, reply] : cases) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(call_upload(Json::object({{"outputDir", dir}})).body, reply);
        EXPECT_EQ(call_upload(Json::array({dir, "k"})).body, reply);
    }

    // A NUL byte: the reason the cut gives for its own folder.
    const std::string with_nul("/abs\0x", 6);
    const std::string reason = "invalid value: string \"/abs\\u0000x\", expected a path without NUL bytes";
    EXPECT_EQ(call_upload(Json::object({{"outputDir", with_nul}, {"projectName", "p"}})).body,
              "invalid args `req` for command `upload_output_dir`: " + reason);
    Json cut = Json::object();
    cut["req"] = Json::parse(R"({"points": [], "options": {"imagePath": "/srv/a.png", "minZoom": 1, "maxZoom": 2,
        "tileSize": 256, "format": "png", "jpegQuality": 80, "pathTemplate": ""}})");
    cut["req"]["options"]["outputDir"] = with_nul;
    CommandEnv env;
    EXPECT_EQ(test::call_command("start_cut", std::move(cut), env).body,
              "invalid args `req` for command `start_cut`: " + reason);
}

// A key prefix becomes part of every object key: one with a control character is refused.
TEST(Dispatcher, AnUploadsKeyPrefixHoldsNoControlCharacter) {
    const std::string prefix = "invalid args `req` for command `upload_output_dir`: invalid value: string ";
    const std::string reason = ", expected a key prefix without control characters";
    const std::pair<std::string, std::string> cases[] = {
        {std::string("\0", 1), prefix + "\"\\u0000\"" + reason},
        {std::string("maps/\0x", 7), prefix + "\"maps/\\u0000x\"" + reason},
        {"\n", prefix + "\"\\n\"" + reason},
        {"maps\n", prefix + "\"maps\\n\"" + reason},
        {"a\r\nb", prefix + "\"a\\r\\nb\"" + reason},
        {"\tmaps", prefix + "\"\\tmaps\"" + reason},
        {"x\x7f", prefix + "\"x\x7f\"" + reason},
        {"x\x1b[0m", prefix + "\"x\\u001b[0m\"" + reason},
        {" p/地图 a/ ", "unknown path"},
        {"x/./y/../z", "unknown path"},
        {"", "unknown path"},
    };
    for (const auto& [key_prefix, reply] : cases) {
        SCOPED_TRACE(Json(key_prefix).dump());
        EXPECT_EQ(call_upload(Json::object({{"outputDir", "/srv/out"}, {"keyPrefix", key_prefix}})).body, reply);
    }
    EXPECT_EQ(call_upload(Json::object({{"outputDir", "/srv/out"}, {"keyPrefix", nullptr}})).body, "unknown path");
}

}  // namespace
}  // namespace quorvelin
