/*
 * Drives the start_cut command through the dispatcher. It checks argument errors, the clearing of
 * the shared cancel flag before a cut, the reply's JSON with its fixed key order, the cut-progress
 * events sent to a RecordingSink, and the refusal of output folders that are not absolute.
 * request_json builds a complete argument object, so each test changes only the field it studies.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app/dispatcher.h"
#include "common/json_text.h"
#include "cut_fixture.h"
#include "fixtures/command_call.h"

namespace quorvelin {
namespace {

using namespace quorvelin::testing;

using test::RecordingSink;
using test::call_command;

// The bounds cover a few tiles at zooms 15 and 16. The empty pathTemplate lets the cut pick its
// default, which the reply then reports.
Json request_json(const CutFolder& f) {
    return Json::parse(R"({"req": {"points": [], "bounds": {"swLat": 39.899, "swLon": 116.399, "neLat": 39.9035,
        "neLon": 116.4045}, "options": {"imagePath": ")" + f.image.string() + R"(", "outputDir": ")" +
                       f.out.string() + R"(", "minZoom": 15, "maxZoom": 16, "tileSize": 256, "format": "png",
        "jpegQuality": 80, "pathTemplate": "", "mapProvider": "amap"}}})");
}

TEST(StartCut, UnreadableRequestLeavesTheFlag) {
    CommandEnv env;
    // The flag is set before a request that cannot be parsed. It is still true afterwards, so
    // parsing fails before the flag is touched.
    env.state->cancel_flag->store(true);
    const CommandReply reply = call_command("start_cut", Json::parse(R"({"req": {}})"), env);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, "invalid args `req` for command `start_cut`: missing field `points`");
    EXPECT_TRUE(env.state->cancel_flag->load());
    // Arguments without req at all fail with a different text from a req that lacks one of its
    // fields.
    const CommandReply missing = call_command("start_cut", Json::object(), env);
    EXPECT_EQ(missing.body, "invalid args `req` for command `start_cut`: command start_cut missing required key req");
}

TEST(StartCut, ClearsAnEarlierCancelCutsAndReplies) {
    CutFolder f("command");
    RecordingSink sink;
    CommandEnv env;
    env.events = &sink;
    env.state->cancel_flag->store(true);  // a cancel_cut sent while nothing ran
    const CommandReply reply = call_command("start_cut", request_json(f), env);
    ASSERT_TRUE(reply.ok) << reply.body;
    // start_cut clears the flag before cutting, so a cancel sent earlier does not stop the new
    // cut.
    EXPECT_FALSE(env.state->cancel_flag->load());
    // Only the head up to centerLon is compared, because the centre coordinates are computed
    // floating-point values. 8 tiles is the count for these bounds over zooms 15 to 16.
    const std::string expected_head =
        "{\"outputDir\":\"" + f.out.string() + "\",\"tilesWritten\":8,\"minZoom\":15,\"maxZoom\":16,\"tileSize\":256,"
        "\"format\":\"png\",\"pathTemplate\":\"{z}/{x}_{y}.{ext}\",\"centerLon\":";
    EXPECT_EQ(reply.body.substr(0, expected_head.size()), expected_head);
    EXPECT_NE(reply.body.find("\"previewHtml\":\"" + (f.out / "index.html").string() + "\",\"mapProvider\":\"amap\"}"),
              std::string::npos);
    ASSERT_FALSE(sink.events.empty());
    for (const auto& [name, payload] : sink.events) EXPECT_EQ(name, "cut-progress");
    // The first event is the prepare step at 1 percent with nothing counted yet. The last is the
    // done step at 100 percent with all 8 tiles counted.
    EXPECT_EQ(sink.events.front().second,
              R"({"done":0,"total":0,"zoom":15,"message":"正在准备切图…","phase":"prepare","percent":1.0})");
    EXPECT_EQ(sink.events.back().second,
              R"({"done":8,"total":8,"zoom":16,"message":"完成","phase":"done","percent":100.0})");

    // Without a listener the cut runs all the same; a failing cut replies its text.
    CommandEnv quiet;
    EXPECT_TRUE(call_command("start_cut", request_json(f), quiet).ok);
    Json bad = request_json(f);
    // A minZoom of 17 above maxZoom 16 makes the cut itself fail, and its error text comes back
    // unchanged as the reply body.
    bad["req"]["options"]["minZoom"] = 17;
    const CommandReply failed = call_command("start_cut", bad, quiet);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.body, "minZoom 不能大于 maxZoom");
}

// The reply to an output folder given as a relative path (or one starting with "~", which
// nothing expands) says what is wanted; nothing is made where the program runs.
TEST(StartCut, RelativeOutputFolderIsRefused) {
    CutFolder f("command_relative");
    CommandEnv env;
    for (const char* dir : {"quorvelin-command-out", "~/quorvelin-command-out"}) {
        Json args = request_json(f);
        args["req"]["options"]["outputDir"] = dir;
        const CommandReply reply = call_command("start_cut", args, env);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.body, std::string("输出目录必须是完整的绝对路径（以 / 开头）：") + dir);
    }
    // Both checks are relative to the working directory: neither the plain name nor a literal
    // folder named ~ was created.
    EXPECT_FALSE(fs::exists("quorvelin-command-out"));
    EXPECT_FALSE(fs::exists("~"));
}

}  // namespace
}  // namespace quorvelin
