// The memory a process may take under its cgroups' limits, read from a fake cgroup tree, and
// the system's available memory from a fake meminfo.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pixel_store/memory_budget.h"
#include "fixtures/temp_folder.h"
#include "pixel_store/test_images.h"

namespace quorvelin {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

// Because MB is a 64-bit constant, products such as 1024 * MB are computed in 64 bits, giving 2^30
// bytes rather than wrapping in 32.
constexpr std::uint64_t MB = 1u << 20;

// One scenario: the membership text written where /proc/self/cgroup would be read, files laid out
// under a fake cgroup root, and the room expected back.
struct CgroupCase {
    const char* name;
    std::string self_cgroup;                                  // the /proc/self/cgroup text
    std::vector<std::pair<std::string, std::string>> files;   // path under the root, content
    // Free bytes expected, or nullopt when no limit was found or none could be parsed.
    std::optional<std::uint64_t> room;
};

TEST(MemoryBudget, CgroupRoomFromAFakeTree) {
    const std::string v2_leaf = "0::/app.slice/cut.scope\n";
    // The memory line points v1 lookups at memory/box/job under the root, and the 0:: line is the
    // v2 membership at the root itself.
    const std::string v1_leaf = "12:cpu,cpuacct:/x\n4:memory:/box/job\n0::/\n";
    // Worked expectations: the v2 limit gives 600 - 100 = 500; the file cache case gives 600 -
    // (300 - 200) = 500; for the parent, the leaf has 1014 free but the parent only 400 - 350 =
    // 50, so 50 wins; usage over the limit clamps to 0 rather than wrapping; v1 gives 600 - (150 -
    // 50) = 500; the v1 ancestor case gives 800 - 500 = 300, since neither the root nor the leaf
    // limit binds; and with both versions present, the smaller of 900 and 300 is taken.
    const CgroupCase cases[] = {
        {"v2 without a limit", v2_leaf,
         {{"cgroup.controllers", "memory"}, {"app.slice/cut.scope/memory.max", "max\n"},
          {"app.slice/cut.scope/memory.current", "1000\n"}},
         std::nullopt},
        {"v2 limit", v2_leaf,
         {{"cgroup.controllers", "memory"}, {"app.slice/cut.scope/memory.max", std::to_string(600 * MB) + "\n"},
          {"app.slice/cut.scope/memory.current", std::to_string(100 * MB) + "\n"}},
         500 * MB},
        {"v2 reclaimable file cache not counted", v2_leaf,
         {{"cgroup.controllers", "memory"}, {"app.slice/cut.scope/memory.max", std::to_string(600 * MB)},
          {"app.slice/cut.scope/memory.current", std::to_string(300 * MB)},
          {"app.slice/cut.scope/memory.stat", "anon 1\nactive_file 5\ninactive_file " + std::to_string(200 * MB) + "\n"}},
         500 * MB},
        {"v2 parent binds tighter", v2_leaf,
         {{"cgroup.controllers", "memory"}, {"app.slice/memory.max", std::to_string(400 * MB)},
          {"app.slice/memory.current", std::to_string(350 * MB)},
          {"app.slice/cut.scope/memory.max", std::to_string(1024 * MB)},
          {"app.slice/cut.scope/memory.current", std::to_string(10 * MB)}},
         50 * MB},
        {"v2 usage over the limit", v2_leaf,
         {{"cgroup.controllers", "memory"}, {"app.slice/cut.scope/memory.max", std::to_string(100 * MB)},
          {"app.slice/cut.scope/memory.current", std::to_string(150 * MB)}},
         0},
        {"v2 on a hybrid system", v2_leaf,
         {{"unified/app.slice/cut.scope/memory.max", std::to_string(700 * MB)},
          {"unified/app.slice/cut.scope/memory.current", std::to_string(200 * MB)}},
         500 * MB},
        {"v1 limit", v1_leaf,
         {{"memory/box/job/memory.limit_in_bytes", std::to_string(600 * MB) + "\n"},
          {"memory/box/job/memory.usage_in_bytes", std::to_string(150 * MB) + "\n"},
          {"memory/box/job/memory.stat", "cache 1\ntotal_inactive_file " + std::to_string(50 * MB) + "\n"}},
         500 * MB},
        {"v1 no limit and a limited ancestor", v1_leaf,
         {{"memory/memory.limit_in_bytes", "9223372036854771712"},
          {"memory/box/memory.limit_in_bytes", std::to_string(800 * MB)},
          {"memory/box/memory.usage_in_bytes", std::to_string(500 * MB)},
          {"memory/box/job/memory.limit_in_bytes", "9223372036854771712"},
          {"memory/box/job/memory.usage_in_bytes", std::to_string(100 * MB)}},
         300 * MB},
        {"v1 and v2 both limit: the smaller", "4:memory:/a\n0::/b\n",
         {{"memory/a/memory.limit_in_bytes", std::to_string(900 * MB)},
          {"memory/a/memory.usage_in_bytes", "0"},
          {"cgroup.controllers", ""},
          {"b/memory.max", std::to_string(300 * MB)},
          {"b/memory.current", "0"}},
         300 * MB},
        {"missing files", v2_leaf, {{"cgroup.controllers", "memory"}}, std::nullopt},
        {"garbage limits", v1_leaf + "0::/g\n",
         {{"memory/box/job/memory.limit_in_bytes", "lots\n"},
          {"memory/box/memory.limit_in_bytes", "-5"},
          {"memory/box/job/memory.usage_in_bytes", "1"},
          {"unified/g/memory.max", "12x34"},
          {"unified/g/memory.current", "1"}},
         std::nullopt},
        {"garbage usage counts as none", v2_leaf,
         {{"cgroup.controllers", ""}, {"app.slice/cut.scope/memory.max", std::to_string(64 * MB)},
          {"app.slice/cut.scope/memory.current", "?"}},
         64 * MB},
        {"garbage membership lines", "nonsense\n0::relative\n4:memory:/../../etc\n::\n",
         {{"cgroup.controllers", ""}, {"memory.max", "1"}, {"memory/memory.limit_in_bytes", "1"}},
         std::nullopt},
    };
    // Each case gets a fresh folder, so no file from one scenario is seen by the next.
    for (const CgroupCase& c : cases) {
        TempFolder dir;
        const fs::path root = dir.path() / "cgroup";
        fs::create_directories(root);
        for (const auto& [relative, content] : c.files) {
            // Nested relative paths such as app.slice/cut.scope need their folders made before the
            // file is written.
            fs::create_directories((root / relative).parent_path());
            testing::write_text(root / relative, content);
        }
        // The membership text goes to its own file, which is passed in place of /proc/self/cgroup.
        const fs::path self = dir.path() / "self_cgroup";
        testing::write_text(self, c.self_cgroup);
        // The case name is streamed so that a failure says which scenario broke.
        EXPECT_EQ(cgroup_memory_room(self, root), c.room) << c.name;
    }
    TempFolder dir;
    // With no membership file at all, the result is nullopt rather than an error.
    EXPECT_EQ(cgroup_memory_room(dir.path() / "absent", dir.path()), std::nullopt);
}

TEST(MemoryBudget, SystemAvailableMemoryAndTheProcessRoom) {
    TempFolder dir;
    const fs::path meminfo = dir.path() / "meminfo";
    // Only MemAvailable is used: 2048 kB becomes 2048 * 1024 = 2097152 bytes, and MemTotal and
    // MemFree are ignored.
    testing::write_text(meminfo, "MemTotal:       24681234 kB\nMemFree:   100 kB\nMemAvailable:    2048 kB\n");
    EXPECT_EQ(system_available_memory(meminfo), std::optional<std::uint64_t>(2048 * 1024));
    // Overwriting with a file that has no MemAvailable line makes the result nullopt.
    testing::write_text(meminfo, "MemTotal: 5 kB\n");
    EXPECT_EQ(system_available_memory(meminfo), std::nullopt);
    EXPECT_EQ(system_available_memory(dir.path() / "absent"), std::nullopt);

    struct RoomCase {
        std::optional<std::uint64_t> system, cgroup, process;
    };
    // The expected process room is the smaller of the two when both are known, for example {500,
    // 600} gives 500; it is the one present when only one is known, and nullopt when neither is.
    const RoomCase rooms[] = {
        {8000, 600, 600}, {500, 600, 500}, {8000, std::nullopt, 8000}, {std::nullopt, 600, 600},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const RoomCase& r : rooms) {
        // The extra parentheses keep the braced initializer's comma from splitting the macro's
        // arguments.
        EXPECT_EQ((MemoryRoom{r.system, r.cgroup}.process()), r.process);
    }
    // This machine: some memory is available, and a limit, if any, only lowers it.
    const MemoryRoom here = measure_memory_room();
    // ASSERT ends the test here if the reading failed, so the dereferences below only run with a
    // value.
    ASSERT_TRUE(here.system.has_value());
    EXPECT_GT(*here.system, 0u);
    // process() is dereferenced without a check; by the cases above it has a value whenever system
    // does.
    EXPECT_LE(*here.process(), *here.system);
    // An existing folder yields a free-space figure, and a missing path yields nullopt.
    EXPECT_TRUE(free_disk_space(dir.path()).has_value());
    EXPECT_EQ(free_disk_space(dir.path() / "absent"), std::nullopt);
}

}  // namespace
}  // namespace quorvelin
