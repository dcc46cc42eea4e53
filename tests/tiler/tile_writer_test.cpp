#include <gtest/gtest.h>

#include "cut_fixture.h"

#include <filesystem>
#include <fstream>

#include "tiler/tile_writer.h"

namespace quorvelin {
namespace {

TEST(TileWriter, RelativePaths) {
    struct Case {
        const char* tmpl;
        int z;
        std::uint32_t x, y;
        const char* ext;
        const char* expected;
    };
    const Case cases[] = {
        {"{z}/{x}_{y}.{ext}", 16, 52836, 29093, "png", "16/52836_29093.png"},
        {"{z}/{x}/{y}.{ext}", 16, 105674, 58191, "png", "16/105674/58191.png"},
        {"{z}-{z}/{x}{x}_{y}.{ext}.{ext}", 3, 1, 2, "jpg", "3-3/11_2.jpg.jpg"},
        {"{q}/{z}/{X}_{y}.{ext}", 0, 0, 0, "webp", "{q}/0/{X}_0.webp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tile_relative_path(c.tmpl, static_cast<std::uint8_t>(c.z), c.x, c.y, c.ext), c.expected) << c.tmpl;
    }
}

TEST(TileWriter, EffectiveTemplate) {
    EXPECT_EQ(effective_path_template(""), "{z}/{x}_{y}.{ext}");
    EXPECT_EQ(effective_path_template("   "), "{z}/{x}_{y}.{ext}");
    EXPECT_EQ(effective_path_template("\u3000\t\n"), "{z}/{x}_{y}.{ext}");
    EXPECT_EQ(effective_path_template(" {z}/{x}/{y}.{ext} "), " {z}/{x}/{y}.{ext} ");
}

TEST(TileWriter, TemplatesThatLeaveTheTilesFolderAreRefused) {
    const std::pair<const char*, bool> cases[] = {
        {"{z}/{x}_{y}.{ext}", true},   {"a/../{z}/{x}_{y}.{ext}", false}, {"../{z}/{x}_{y}.{ext}", false},
        {"/etc/{z}_{x}_{y}.{ext}", false}, {"{z}/..", false},           {"{z}/..a/{x}_{y}.{ext}", true},
        {"{z}/.../{x}.{ext}", true},   {"..{z}/{x}_{y}.{ext}", true},
    };
    for (auto [tmpl, ok] : cases) {
        const Status status = check_path_template(tmpl);
        EXPECT_EQ(status.ok(), ok) << tmpl;
        if (!ok) {
            EXPECT_EQ(status.error(), std::string("路径模板无效：") + tmpl);
        }
    }
}

TEST(TileWriter, WritesTheFileOnceCreatingFolders) {
    const auto dir = testing::make_scratch_folder("quorvelin_tile_writer_test.");
    std::filesystem::remove_all(dir);  // made again with the tile's folders
    const auto path = dir / "16" / "105674" / "58191.png";
    ASSERT_TRUE(write_file_once(path, {1, 2, 3}));
    ASSERT_TRUE(write_file_once(path, {4, 5}));  // truncates
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, (std::vector<char>{4, 5}));
    // A path under a file cannot be written: the system's text comes back.
    const Status bad = write_file_once(path / "x.png", {1});
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Not a directory");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvelin
