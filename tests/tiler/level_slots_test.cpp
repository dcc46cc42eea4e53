#include <gtest/gtest.h>

#include "cut_fixture.h"

#include <filesystem>
#include <fstream>

#include "tiler/level_slots.h"

namespace quorvelin {
namespace {

TileLevel level_of(std::uint32_t columns, std::uint32_t rows) {
    TileLevel level;
    level.zoom = 19;
    level.x_first = 100;
    level.x_last = 100 + columns - 1;
    level.y_first = 200;
    level.y_last = 200 + rows - 1;
    level.count = std::uint64_t{columns} * rows;
    return level;
}

TEST(LevelSlots, InMemoryOrInAnUnlinkedFileAlike) {
    const test::TempFolder folder({.prefix = "quorvelin_level_slots_test."});
    const auto& dir = folder.path();
    for (std::uint64_t limit : {LevelSlots::kMemoryLimit, std::uint64_t{1}}) {
        auto created = LevelSlots::create(level_of(3, 4), 256, dir, limit);
        ASSERT_TRUE(created.ok()) << created.error();
        LevelSlots slots = std::move(created).value();
        EXPECT_EQ(slots.on_disk(), limit == 1);
        EXPECT_TRUE(std::filesystem::is_empty(dir));  // the working file has no name
        const TileCoord c{101, 203};
        ASSERT_TRUE(slots.contains(c));
        EXPECT_FALSE(slots.contains(TileCoord{103, 200}));
        const std::uint64_t i = slots.index_of(c);
        EXPECT_EQ(slots.level().at(i), c);
        EXPECT_FALSE(slots.kept(i));  // fresh slots are zero
        slots.set_kept(i, true);
        slots.set_visible(i, true);
        slots.edges(i).right[255] = 0xAABBCCDD;
        slots.half(i)[128 * 128 * 4 - 1] = 7;
        EXPECT_TRUE(slots.kept(i));
        EXPECT_TRUE(slots.visible(i));
        EXPECT_FALSE(slots.kept(i - 1));
        EXPECT_EQ(slots.edges(i).right[255], 0xAABBCCDDu);
        EXPECT_EQ(slots.half(i)[128 * 128 * 4 - 1], 7);
        EXPECT_EQ(slots.edges(i + 1).top[0], 0u);  // slots do not overlap
    }
    // No room for the working file (its folder cannot be made below a file): the failure names
    // the level and its tile count.
    std::ofstream(dir / "file") << "x";
    auto failed = LevelSlots::create(level_of(3, 4), 256, dir / "file" / "missing", 1);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("瓦片过多：第 19 级共 12 张瓦片", 0), 0u) << failed.error();
}

// The folder of the working file is made, for the owner alone, when the first level goes there.
TEST(LevelSlots, TheWorkingFileMakesItsFolder) {
    const test::TempFolder folder({.prefix = "quorvelin_level_slots_test."});
    const auto scratch = folder.path() / "cache" / "app";
    auto in_memory = LevelSlots::create(level_of(3, 4), 256, scratch, LevelSlots::kMemoryLimit);
    ASSERT_TRUE(in_memory.ok()) << in_memory.error();
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "cache"));

    auto on_disk = LevelSlots::create(level_of(3, 4), 256, scratch, 1);
    ASSERT_TRUE(on_disk.ok()) << on_disk.error();
    EXPECT_TRUE(on_disk->on_disk());
    EXPECT_EQ(std::filesystem::status(scratch).permissions(), std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace quorvelin
