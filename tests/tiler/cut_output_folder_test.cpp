// The cut's output folder: what it may clear, its holding folder and the swap, a second cut
// refused, a folder removed while the cut runs.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>

#include "tiler/tile_plan.h"

#include "cut_fixture.h"

namespace quorvelin {
namespace {

using namespace quorvelin::testing;

TEST(CutJob, ReCutClearsOnlyAnEarlierOutput) {
    CutFolder f("recut");
    StartCutRequest first = f.request(14, 16);
    first.options.pathTemplate = "{z}/{x}/{y}.{ext}";
    ASSERT_TRUE(run_cut_job(first, {}, fresh_flag()).ok());
    // A link inside "tiles" is removed without touching its target.
    const fs::path target = f.root / "keep.txt";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, f.out / "tiles" / "link");
    auto second = run_cut_job(f.request(16, 16), {}, fresh_flag());
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(list_files(f.out), (std::vector<std::string>{"index.html", "tiles/16/53957_24833.png",
                                                           "tiles/16/53957_24834.png", "tiles/16/53958_24833.png",
                                                           "tiles/16/53958_24834.png"}));
    EXPECT_TRUE(fs::exists(target));
}

// A folder that holds anything a cut did not make is refused before anything is loaded or
// removed, naming the first entry in its way by name; the folders of later projects made
// inside it are not in the way.
TEST(CutJob, FoldersWithOtherFilesAreRefusedBeforeLoading) {
    CutFolder f("foreign");
    const std::string text = "输出目录不为空，且不是切图输出目录：";
    const auto later_project = [&](const std::string& name) {
        fs::create_directories(f.out / name / "tiles" / "16");
        std::ofstream(f.out / name / "index.html") << "later page";
        std::ofstream(f.out / name / "tiles" / "16" / "1_1.png") << "later tile";
    };
    struct Case {
        const char* name;
        std::function<void()> lay_out;
        std::string in_the_way;  // empty: the cut goes ahead
    };
    const std::vector<Case> cases = {
        {"a file of the user's", [&] { std::ofstream(f.out / "notes.txt") << "mine"; }, "notes.txt"},
        {"the first by name of several",
         [&] {
             std::ofstream(f.out / "b.txt") << "b";
             fs::create_directories(f.out / "c");
             std::ofstream(f.out / "a.txt") << "a";
             fs::create_directories(f.out / "tiles");
         },
         "a.txt"},
        {"\"tiles\" as a file is not a cut's output", [&] { std::ofstream(f.out / "tiles") << "x"; }, "tiles"},
        {"a later project's folder beside a stray file",
         [&] {
             later_project("20261215-101010");
             std::ofstream(f.out / "zz.txt") << "z";
         },
         "zz.txt"},
        {"a project name on a file", [&] { std::ofstream(f.out / "20261215-101010") << "x"; }, "20261215-101010"},
        {"a link under a project name",
         [&] { fs::create_directory_symlink(f.root / "src", f.out / "20261215-101010"); }, "20261215-101010"},
        {"seven digits of date", [&] { later_project("2026121-101010"); }, "2026121-101010"},
        {"a time without its seconds", [&] { later_project("20261215-1010"); }, "20261215-1010"},
        {"later projects alone",
         [&] {
             later_project("20261215-101010");
             fs::create_directories(f.out / "20261216-090000");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(f.out);
        fs::create_directories(f.out);
        c.lay_out();
        const auto before = list_files(f.out);
        EventLog log;
        auto result = run_cut_job(f.request(16, 16), log.sink(), fresh_flag());
        if (c.in_the_way.empty()) {
            ASSERT_TRUE(result.ok()) << result.error();
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), text + f.out.string() + "（" + c.in_the_way + "）");
        EXPECT_EQ(list_files(f.out), before);
        for (const auto& e : log.events()) EXPECT_NE(e.phase, "load");  // nothing was loaded
    }
    fs::remove_all(f.out);
    for (const auto& [out, entry] : {std::pair{f.root / "src", "map.png"}, std::pair{f.root, "src"}}) {
        // The image's own folder, or one above it.
        StartCutRequest r = f.request();
        r.options.outputDir = out.string();
        auto result = run_cut_job(r, {}, fresh_flag());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), text + out.string() + "（" + entry + "）");
        EXPECT_TRUE(fs::exists(f.image));
    }
    for (const std::string holder : {"tiles", "20261215-101010"}) {
        // An image kept inside an earlier output's tiles folder, or inside a later project's
        // folder, would be lost by a clearing that reached it.
        fs::remove_all(f.out);
        fs::create_directories(f.out / holder);
        fs::copy_file(f.image, f.out / holder / "map.png");
        StartCutRequest r = f.request();
        r.options.imagePath = (f.out / holder / "map.png").string();
        EXPECT_EQ(run_cut_job(r, {}, fresh_flag()).error(), text + f.out.string() + "（" + holder + "）");
        EXPECT_TRUE(fs::exists(f.out / holder / "map.png"));
    }
}

// A new project's folder made inside the folder of an earlier one (both images in one folder):
// cutting the earlier project again leaves the later one byte for byte as it was, whatever a
// killed swap left in the folder.
TEST(CutJob, ReCutLeavesALaterProjectInsideTheFolderAsItWas) {
    CutFolder f("nested");
    ASSERT_TRUE(run_cut_job(f.request(15, 16), {}, fresh_flag()).ok());
    StartCutRequest later = f.request(16, 16);
    later.options.outputDir = (f.out / "20261215-101010").string();
    later.options.format = "jpg";
    ASSERT_TRUE(run_cut_job(later, {}, fresh_flag()).ok());
    const auto snapshot = [](const fs::path& dir) {
        std::map<std::string, std::vector<std::uint8_t>> files;
        for (const std::string& rel : list_files(dir)) files[rel] = read_bytes(dir / rel);
        return files;
    };
    const auto nested = snapshot(f.out / "20261215-101010");
    ASSERT_EQ(nested.count("index.html"), 1u);

    // What a cut killed part way through its swap leaves: the earlier page set aside, and the
    // holding folder with the new page still in it.
    fs::create_directories(f.out / ".quorvelin-cut-k1ll3d00" / "tiles");
    std::ofstream(f.out / ".quorvelin-cut-k1ll3d00" / "index.html") << "killed cut's page";
    fs::rename(f.out / "index.html", f.out / ".quorvelin-old-k1ll3d00-index.html");

    auto again = run_cut_job(f.request(14, 14), {}, fresh_flag());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(snapshot(f.out / "20261215-101010"), nested);
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(f.out)) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"20261215-101010", "index.html", "tiles"}));
    for (const std::string& rel : list_files(f.out / "tiles")) EXPECT_EQ(rel.rfind("14/", 0), 0u) << rel;
}

// A file put into the output folder while the image loads is not cleared away: the folder is
// checked again right before clearing.
TEST(CutJob, FolderIsCheckedAgainRightBeforeClearing) {
    CutFolder f("recheck");
    fs::create_directories(f.out / "tiles");  // an earlier cut's output: allowed at the start
    EventLog log;
    bool placed = false;
    log.on_event = [&](const CutProgress& p) {
        if (p.phase == "load" && !placed) {
            std::ofstream(f.out / "notes.txt") << "mine";
            placed = true;
        }
    };
    auto result = run_cut_job(f.request(), log.sink(), fresh_flag());
    ASSERT_TRUE(placed);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "输出目录不为空，且不是切图输出目录：" + f.out.string() + "（notes.txt）");
    std::string kept;
    std::getline(std::ifstream(f.out / "notes.txt"), kept);
    EXPECT_EQ(kept, "mine");
    EXPECT_TRUE(fs::is_directory(f.out / "tiles"));
}

// A relative folder would land wherever the program was started from: it is refused before
// the image is loaded or any folder is made.
TEST(CutJob, RelativeOutputFoldersAreRefusedBeforeAnythingIsMade) {
    CutFolder f("relative");
    const fs::path here = fs::current_path();
    for (const std::string dir : {"quorvelin-relative-out", "~/quorvelin-relative-out", "./quorvelin-relative-out",
                                  "../quorvelin-relative-out"}) {
        SCOPED_TRACE(dir);
        StartCutRequest r = f.request();
        r.options.outputDir = dir;
        EventLog log;
        auto result = run_cut_job(r, log.sink(), fresh_flag());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "输出目录必须是完整的绝对路径（以 / 开头）：" + dir);
        for (const auto& e : log.events()) EXPECT_NE(e.phase, "load");
        EXPECT_FALSE(fs::exists(here / "quorvelin-relative-out"));
        EXPECT_FALSE(fs::exists(here / "~"));
        EXPECT_FALSE(fs::exists(here.parent_path() / "quorvelin-relative-out"));
    }
}

// A folder in use by a running cut is refused to a second cut, which touches nothing of it;
// the first cut's tiles are all on disk, and the folder is free again once it has ended.
TEST(CutJob, ASecondCutIntoAFolderInUseIsRefused) {
    CutFolder f("in_use");
    fs::create_directories(f.out / "tiles" / "9");
    std::ofstream(f.out / "index.html") << "old";
    std::ofstream(f.out / "tiles" / "9" / "1_1.png") << "old tile";
    const std::string in_use = "输出目录正被另一个切图任务使用：" + f.out.string();
    struct Case {
        const char* name;
        std::function<bool(const CutProgress&)> when;
    };
    const std::vector<Case> cases = {
        {"while the image loads", [](const CutProgress& p) { return p.phase == "load"; }},
        {"when the tiles begin", [](const CutProgress& p) { return p.phase == "cut" && p.done == 0; }},
        {"while the page is written", [](const CutProgress& p) { return p.phase == "export"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventLog log;
        bool tried = false;
        std::string second;
        std::vector<std::string> before, during;
        log.on_event = [&](const CutProgress& p) {
            if (tried || !c.when(p)) return;
            tried = true;
            before = list_files(f.out);
            // The second cut runs to its answer within the first one's event.
            auto result = run_cut_job(f.request(15, 15), {}, fresh_flag());
            second = result.ok() ? "succeeded" : result.error();
            during = list_files(f.out);
        };
        auto first = run_cut_job(f.request(17, 19), log.sink(), fresh_flag());
        ASSERT_TRUE(tried);
        EXPECT_EQ(second, in_use);
        EXPECT_EQ(during, before);
        ASSERT_TRUE(first.ok()) << first.error();
        EXPECT_EQ(list_files(f.out).size(), first->tilesWritten + 1);  // every tile reported is there
    }
    EXPECT_TRUE(run_cut_job(f.request(15, 15), {}, fresh_flag()).ok());
}

// The output folder, or only the cut's holding folder, removed while the cut runs: the cut
// fails saying so, makes nothing again, and never reports tiles that are not on disk.
TEST(CutJob, AFolderRemovedDuringTheCutFailsWithoutMakingItAgain) {
    CutFolder f("removed");
    const StartCutRequest request = f.request(17, 19);
    const TilePlan plan = plan_tile_levels(116.399, 39.899, 116.4045, 39.9035, 17, 19);
    const auto remove_fully = [](const fs::path& dir) {
        // Tiles may still be coming in while it goes: again until it is gone.
        std::error_code ec;
        while (fs::exists(dir)) fs::remove_all(dir, ec);
    };
    const auto holding_of = [&] {
        for (const auto& e : fs::directory_iterator(f.out)) {
            if (e.path().filename().string().rfind(".quorvelin-cut-", 0) == 0) return e.path();
        }
        return fs::path();
    };
    struct Case {
        const char* name;
        bool whole_folder;
        std::function<bool(const CutProgress&)> when;
    };
    const std::vector<Case> cases = {
        {"the folder, when the tiles begin", true, [](const CutProgress& p) { return p.phase == "cut" && p.done == 0; }},
        {"the folder, after the first tile", true, [](const CutProgress& p) { return p.phase == "cut" && p.done == 1; }},
        {"the folder, before the page", true, [](const CutProgress& p) { return p.phase == "export"; }},
        {"the holding folder, after the last tile", false,
         [&](const CutProgress& p) { return p.phase == "cut" && p.done == plan.total; }},
        {"the holding folder, before the page", false, [](const CutProgress& p) { return p.phase == "export"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(f.out);
        fs::create_directories(f.out / "tiles" / "9");
        std::ofstream(f.out / "index.html") << "old";
        std::ofstream(f.out / "tiles" / "9" / "1_1.png") << "old tile";
        EventLog log;
        std::atomic<bool> removed{false};
        log.on_event = [&](const CutProgress& p) {
            if (!c.when(p) || removed.exchange(true)) return;
            remove_fully(c.whole_folder ? f.out : holding_of());
        };
        auto result = run_cut_job(request, log.sink(), fresh_flag());
        ASSERT_TRUE(removed);
        ASSERT_FALSE(result.ok()) << result->tilesWritten << " tiles reported";
        EXPECT_EQ(result.error(), "切图期间输出目录被删除或移走：" + f.out.string());
        if (c.whole_folder) {
            EXPECT_FALSE(fs::exists(f.out));
        } else {
            EXPECT_EQ(list_files(f.out), (std::vector<std::string>{"index.html", "tiles/9/1_1.png"}));
            std::size_t entries = 0;
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.out)) ++entries;
            EXPECT_EQ(entries, 2u);
        }
    }
}

// While the tiles are being made, the earlier output is still there and the new tiles wait in
// a holding folder beside it; a holding folder left by a killed cut counts as the cut's own
// and is cleared with the earlier output.
TEST(CutJob, TilesWaitInAHoldingFolderUntilTheCutHasSucceeded) {
    CutFolder f("holding");
    fs::create_directories(f.out / "tiles" / "9");
    std::ofstream(f.out / "index.html") << "old";
    std::ofstream(f.out / "tiles" / "9" / "1_1.png") << "old tile";
    fs::create_directories(f.out / ".quorvelin-cut-abc123" / "tiles" / "19");
    std::ofstream(f.out / ".quorvelin-cut-abc123" / "tiles" / "19" / "5_5.png") << "left by a killed cut";
    EventLog log;
    bool looked = false;
    std::vector<std::string> during;
    log.on_event = [&](const CutProgress& p) {
        if (p.phase == "cut" && p.done > 0 && !looked) {
            looked = true;
            during = list_files(f.out);
        }
    };
    auto result = run_cut_job(f.request(17, 19), log.sink(), fresh_flag());
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(looked);
    EXPECT_NE(std::find(during.begin(), during.end(), "index.html"), during.end());
    EXPECT_NE(std::find(during.begin(), during.end(), "tiles/9/1_1.png"), during.end());
    const std::vector<std::string> after = list_files(f.out);
    EXPECT_EQ(std::find(after.begin(), after.end(), "tiles/9/1_1.png"), after.end());
    for (const auto& name : after) {
        EXPECT_TRUE(name == "index.html" || name.rfind("tiles/1", 0) == 0) << name;
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.out)) ++entries;
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(after.size(), result->tilesWritten + 1);
}


// The entries of `dir` whose names start as a holding folder's do.
std::vector<std::string> holding_entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".quorvelin-cut-", 0) == 0) out.push_back(name);
    }
    return out;
}

// A cut killed (SIGKILL) while it writes its tiles leaves its holding folder behind. While the
// cut lived, its hold on the output folder kept another cut out, and that one left the holding
// folder as it was; once it is dead, the next cut into the folder removes it, without following
// a link inside it. A link named like a holding folder is no cut's: it stays as it is, its
// target untouched, and the folder is refused for it.
TEST(CutJob, AHoldingFolderLeftByAKilledCutGoesWithTheNextCut) {
    CutFolder f("killed_cut");
    fs::create_directories(f.out / "tiles" / "9");
    std::ofstream(f.out / "index.html") << "old";
    std::ofstream(f.out / "tiles" / "9" / "1_1.png") << "old tile";
    const StartCutRequest request = f.request(17, 19);

    // The child cut stops at its first tile's event, tells the test, and waits to be killed.
    int at_hook[2];
    ASSERT_EQ(::pipe(at_hook), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(at_hook[0]);
        std::atomic<bool> told{false};
        const CutProgressSink sink = [&](const CutProgress& p) {
            if (p.phase != "cut" || p.done == 0 || told.exchange(true)) return;
            (void)!::write(at_hook[1], "k", 1);
            for (;;) ::pause();
        };
        (void)run_cut_job(request, sink, fresh_flag());
        ::_exit(1);  // the hook never came
    }
    ::close(at_hook[1]);
    char byte = 0;
    const bool reached = ::read(at_hook[0], &byte, 1) == 1;
    ::close(at_hook[0]);
    if (!reached) {
        ::waitpid(child, nullptr, 0);
        FAIL() << "the child cut ended before its first tile";
    }
    const std::vector<std::string> left = holding_entries(f.out);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(fs::is_directory(f.out / left[0] / "tiles"));

    // Held by the live cut: refused, the holding folder and the earlier output as they were.
    auto refused = run_cut_job(request, {}, fresh_flag());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "输出目录正被另一个切图任务使用：" + f.out.string());
    EXPECT_EQ(holding_entries(f.out), left);
    EXPECT_EQ(read_bytes(f.out / "index.html"), std::vector<std::uint8_t>({'o', 'l', 'd'}));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(holding_entries(f.out), left);  // what the kill left

    // A link inside the dead cut's holding folder: removed itself, its target kept.
    const fs::path outside = f.root / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    fs::create_directory_symlink(outside, f.out / left[0] / "tiles" / "link");

    auto next = run_cut_job(request, {}, fresh_flag());
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_TRUE(holding_entries(f.out).empty());
    EXPECT_EQ(list_files(outside), (std::vector<std::string>{"keep.txt"}));
    const std::vector<std::string> after = list_files(f.out);
    EXPECT_EQ(after.size(), next->tilesWritten + 1);
    EXPECT_EQ(std::find(after.begin(), after.end(), "tiles/9/1_1.png"), after.end());

    // A link that looks like a holding folder: left alone, and in the way.
    const fs::path target = f.root / "target";
    fs::create_directories(target / "tiles");
    std::ofstream(target / "tiles" / "mine.png") << "mine";
    const std::string link = ".quorvelin-cut-l1nk0000";
    fs::create_directory_symlink(target, f.out / link);
    const std::vector<std::string> before = list_files(f.out);
    auto blocked = run_cut_job(request, {}, fresh_flag());
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), "输出目录不为空，且不是切图输出目录：" + f.out.string() + "（" + link + "）");
    EXPECT_TRUE(fs::is_symlink(f.out / link));
    EXPECT_EQ(fs::read_symlink(f.out / link), target);
    EXPECT_EQ(list_files(target), (std::vector<std::string>{"tiles/mine.png"}));
    EXPECT_EQ(list_files(f.out), before);
}

}  // namespace
}  // namespace quorvelin
