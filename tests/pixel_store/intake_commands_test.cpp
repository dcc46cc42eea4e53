/*
 * Tests commands through the dispatcher with their arguments given as JSON text. It covers
 * `build_affine` replies and argument errors, `probe_image` replies and the progress events sent
 * to the environment's sink, and a probe run without a sink. An argument error is returned as the
 * reply body with `ok` false.
 */
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "fixtures/command_call.h"
#include "fixtures/temp_folder.h"
#include "pixel_store/test_images.h"

namespace quorvelin {
namespace {

using test::RecordingSink;

// The command `name` with its arguments as JSON text.
CommandReply call(const std::string& name, const std::string& args, CommandEnv& env) {
    return test::call_command(name, Json::parse(args), env);
}

using Event = std::pair<std::string, std::string>;

TEST(BuildAffineCommand, RepliesAndArgumentFailures) {
    CommandEnv env;
    // Pixel (0, 0) maps to 116, 40 and pixel (100, 0) to 117, 40: one degree over 100 pixels gives
    // a = 0.01.
    auto ok = call("build_affine", R"({"req":{"points":[[0,0,116,40],[100,0,117,40]],"width":100,"height":100}})", env);
    EXPECT_TRUE(ok.ok);
    // The bounds cover the 100x100 image, 116 to 117 and 40 to 41, and the centre is their
    // midpoint.
    EXPECT_EQ(ok.body,
              R"({"affine":{"a":0.01,"b":0.0,"c":116.0,"d":-0.0,"e":0.01,"f":40.0},)"
              R"("bounds":[116.0,40.0,117.0,41.0],"centerLon":116.5,"centerLat":40.5})");

    // A missing `req`, a point without 4 values, and fewer than 2 points each fail with exactly
    // this body.
    const std::pair<const char*, const char*> failures[] = {
        {"{}", "invalid args `req` for command `build_affine`: command build_affine missing required key req"},
        {R"({"req":{"points":[[1,2,3]],"width":1,"height":1}})",
         "invalid args `req` for command `build_affine`: invalid length 3, expected struct ControlPoint with 4 elements"},
        {R"({"req":{"points":[[0,0,1,1]],"width":1,"height":1}})", "至少需要 2 个控制点"},
    };
    for (const auto& [args, text] : failures) {
        auto r = call("build_affine", args, env);
        EXPECT_FALSE(r.ok) << args;
        EXPECT_EQ(r.body, text) << args;
    }
}

TEST(ProbeImageCommand, RepliesAndSendsEvents) {
    test::TempFolder dir;
    const auto file = dir.path() / "tiny.png";
    // A 2x1 RGBA file, small enough for the in-memory road.
    testing::write_png(file, {2, 1, 6 /*RGBA*/, 8, false, {1, 2, 3, 4, 5, 6, 7, 8}, {}, {}});
    RecordingSink sink;
    CommandEnv env;
    env.events = &sink;
    const std::string path = file.string();
    auto r = call("probe_image", R"({"req":{"path":")" + path + R"("}})", env);
    ASSERT_TRUE(r.ok) << r.body;
    const Json reply = Json::parse(r.body);
    // The reply text is compared up to the preview field, which fixes the field order and values.
    EXPECT_EQ(r.body.substr(0, r.body.find(",\"previewDataUrl\"")),
              R"({"path":")" + path + R"(","width":2,"height":1)");
    EXPECT_THAT(reply["previewDataUrl"].get<std::string>(), ::testing::StartsWith("data:image/png;base64,iVBORw0KGgo"));
    // Each progress call becomes one "image-progress" event with its JSON as payload, seven for
    // this file.
    ASSERT_EQ(sink.events.size(), 7u);
    EXPECT_EQ(sink.events.front(), Event("image-progress", R"({"percent":5.0,"message":"正在读取文件…"})"));
    EXPECT_EQ(sink.events.back(), Event("image-progress", R"({"percent":100.0,"message":"图片加载完成"})"));

    auto bad = call("probe_image", R"({"req":[]})", env);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.body,
              "invalid args `req` for command `probe_image`: invalid length 0, expected struct ProbeImageRequest with 1 element");
    // Without an event sink the probe still replies.
    CommandEnv quiet;
    // A one-element array is also accepted for `req`.
    EXPECT_TRUE(call("probe_image", R"({"req":[")" + path + R"("]})", quiet).ok);
}

}  // namespace
}  // namespace quorvelin
