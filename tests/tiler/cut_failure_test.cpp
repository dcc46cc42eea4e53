// A cut that is cancelled or fails leaves an earlier output exactly as it was.

#include <gtest/gtest.h>

#include "tiler/tile_plan.h"

#include "cut_fixture.h"

namespace quorvelin {
namespace {

using namespace quorvelin::testing;

// Every cancel, however far the cut has come, leaves an earlier output exactly as it was and
// takes the tiles written so far away with their holding folder.
TEST(CutJob, CancelLeavesTheEarlierOutputAsItWas) {
    CutFolder f("cancel");
    // Zooms 17 to 19: the highest level has many more tiles than there are workers, so a
    // cancel seen by one tile's worker always reaches tiles of the same level still to come.
    const StartCutRequest request = f.request(17, 19);
    const TilePlan plan = plan_tile_levels(116.399, 39.899, 116.4045, 39.9035, 17, 19);
    const std::uint64_t top = plan.levels[0].count;
    ASSERT_GT(top, 40u);
    const auto earlier_output = [&] {
        fs::remove_all(f.out);
        fs::create_directories(f.out / "tiles" / "18");
        std::ofstream(f.out / "index.html") << "old";
        std::ofstream(f.out / "tiles" / "18" / "1_2.png") << "old tile";
    };
    struct Case {
        const char* name;
        std::function<bool(const CutProgress&)> when;
    };
    const std::vector<Case> cases = {
        {"while loading", [](const CutProgress& p) { return p.phase == "load"; }},
        {"before the first tile", [](const CutProgress& p) { return p.phase == "cut" && p.done == 0; }},
        {"within the highest level", [](const CutProgress& p) { return p.phase == "cut" && p.done == 1; }},
        {"at the highest level's last tile", [&](const CutProgress& p) { return p.phase == "cut" && p.done == top; }},
        {"at the last tile", [&](const CutProgress& p) { return p.phase == "cut" && p.done == plan.total; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        earlier_output();
        auto flag = fresh_flag();
        EventLog log;
        bool seen = false;
        log.on_event = [&](const CutProgress& p) {
            if (c.when(p)) {
                flag->store(true);
                seen = true;
            }
        };
        auto result = run_cut_job(request, log.sink(), flag);
        ASSERT_TRUE(seen);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "已取消");
        EXPECT_EQ(list_files(f.out), (std::vector<std::string>{"index.html", "tiles/18/1_2.png"}));
        std::string page;
        std::getline(std::ifstream(f.out / "index.html"), page);
        EXPECT_EQ(page, "old");
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.out)) ++entries;
        EXPECT_EQ(entries, 2u);  // no holding folder is left behind
    }
    // A cut into a folder that did not exist leaves none behind.
    fs::remove_all(f.out);
    auto flag = fresh_flag();
    EventLog log;
    log.on_event = [&](const CutProgress& p) {
        if (p.phase == "cut" && p.done == 1) flag->store(true);
    };
    EXPECT_EQ(run_cut_job(request, log.sink(), flag).error(), "已取消");
    EXPECT_FALSE(fs::exists(f.out));
}

// An image whose data breaks off part way fails the cut with the decoder's text after the
// highest level has begun from the rows before the break, and an earlier output stays.
TEST(CutJob, AnImageThatBreaksOffPartWayLeavesTheEarlierOutput) {
    CutFolder f("broken", 1200, 900);
    auto bytes = read_bytes(f.image);
    bytes.resize(bytes.size() * 3 / 5);
    {
        std::ofstream out(f.image, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    fs::create_directories(f.out / "tiles" / "9");
    std::ofstream(f.out / "index.html") << "old";
    std::ofstream(f.out / "tiles" / "9" / "1_1.png") << "old tile";
    EventLog log;
    auto result = run_cut_job(f.request(15, 18), log.sink(), fresh_flag());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("无法打开图片: ", 0), 0u) << result.error();
    EXPECT_EQ(list_files(f.out), (std::vector<std::string>{"index.html", "tiles/9/1_1.png"}));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.out)) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST(CutJob, AFileThatCannotBeWrittenFailsTheCutWithTheSystemText) {
    CutFolder f("unwritable");
    StartCutRequest r = f.request(15, 16);
    r.options.pathTemplate = "{z}/" + std::string(300, 'a') + "{x}_{y}.{ext}";
    auto result = run_cut_job(r, {}, fresh_flag());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "File name too long");
    EXPECT_FALSE(fs::exists(f.out));  // the folder the cut made for itself is gone again
}

}  // namespace
}  // namespace quorvelin
