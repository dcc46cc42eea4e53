// Whether the window may draw with a GPU: a DRM render node in the device folder.

#include "shell/render_nodes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace quorvelin {
namespace {

namespace fs = std::filesystem;

TEST(RenderNodes, OnlyARenderNodeCounts) {
    const fs::path root = fs::temp_directory_path() / ("quorvelin-dri-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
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
    EXPECT_FALSE(render_node_present(root / "missing"));
    fs::remove_all(root);
}

}  // namespace
}  // namespace quorvelin
