// Whether the window may draw with a GPU: a DRM render node in the device folder.

#include "shell/render_nodes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "fixtures/temp_folder.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;

// Each case builds its own subfolder of one-byte files under a scratch root and checks the answer.
// Only names of the renderD form are expected to count, so "card0" and "by-path" alone give false.
TEST(RenderNodes, OnlyARenderNodeCounts) {
    const test::TempFolder scratch({.prefix = "quorvelin-dri-"});
    const fs::path& root = scratch.path();
    struct Case {
        const char* name;
        std::vector<const char*> entries;
        bool present;
    } cases[] = {
        {"empty", {}, false},
        {"card only", {"card0", "by-path"}, false},
        {"render node", {"card0", "renderD128"}, true},
        {"render node alone", {"renderD129"}, true},
    };
    for (const auto& c : cases) {
        const fs::path dri = root / c.name;
        fs::create_directories(dri);
        for (const char* entry : c.entries) std::ofstream(dri / entry).put('x');
        EXPECT_EQ(render_node_present(dri), c.present) << c.name;
    }
    // A folder that does not exist gives false rather than an error.
    EXPECT_FALSE(render_node_present(root / "missing"));
}

}  // namespace
}  // namespace quorvelin
