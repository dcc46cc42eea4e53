#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tiler/output_dir.h"
#include "tiler/tile_writer.h"
#include "cut_fixture.h"

namespace quorvelin {
namespace {

using namespace quorvelin::testing;

// What an output folder shows: every file below it with its content, and its hidden working
// entries (holding folders, earlier outputs set aside) apart.
struct FolderView {
    std::map<std::string, std::string> files;  // visible files and their content
    std::vector<std::string> working;          // names of the cut's own working entries
};

FolderView view(const fs::path& out) {
    FolderView v;
    if (!fs::exists(out)) return v;
    for (const auto& e : fs::directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        if (is_cut_working_name(name)) {
            v.working.push_back(name);
            continue;
        }
        if (e.is_directory()) {
            for (const auto& file : list_files(e.path())) {
                const auto bytes = read_bytes(e.path() / file);
                v.files[name + "/" + file] = std::string(bytes.begin(), bytes.end());
            }
        } else {
            const auto bytes = read_bytes(e.path());
            v.files[name] = std::string(bytes.begin(), bytes.end());
        }
    }
    std::sort(v.working.begin(), v.working.end());
    return v;
}

// The earlier outputs a cut may find: both parts, or one of them only (a page or tiles the
// user removed), or none.
struct Earlier {
    const char* name;
    std::map<std::string, std::string> files;
};
const std::vector<Earlier>& earlier_outputs() {
    static const std::vector<Earlier> kinds = {
        {"page and tiles", {{"index.html", "old page"}, {"tiles/9/1_1.png", "old tile"}}},
        {"tiles only", {{"tiles/9/1_1.png", "old tile"}}},
        {"page only", {{"index.html", "old page"}}},
        {"nothing", {}},
    };
    return kinds;
}

const std::map<std::string, std::string> kNewOutput = {{"index.html", "new page"}, {"tiles/16/2_2.png", "new tile"}};

// A later project made inside the folder: a cut's output of its own, which every cut into the
// folder leaves as it is.
const std::map<std::string, std::string> kLaterProject = {{"20261215-101010/index.html", "later page"},
                                                          {"20261215-101010/tiles/16/2_2.png", "later tile"}};

// `files`, with the later project beside them or not.
std::map<std::string, std::string> beside(std::map<std::string, std::string> files, bool later) {
    if (later) files.insert(kLaterProject.begin(), kLaterProject.end());
    return files;
}

void lay_out(const fs::path& out, const std::map<std::string, std::string>& files) {
    fs::remove_all(out);
    fs::create_directories(out);
    for (const auto& [name, content] : files) {
        fs::create_directories((out / name).parent_path());
        std::ofstream(out / name) << content;
    }
}

// A cut up to its swap: the folder claimed and prepared, the new tile and page written; the
// text of the first of these that failed.
Result<OutputFolder> try_cut_up_to_swap(const CutFolder& f) {
    auto claimed = OutputFolder::claim(f.out, f.image);
    if (!claimed.ok()) return make_error("claim: " + claimed.error());
    OutputFolder folder = std::move(claimed).value();
    if (const Status prepared = folder.prepare(); !prepared.ok()) return make_error("prepare: " + prepared.error());
    if (!write_file_below(folder.tiles_fd(), "16/2_2.png", {'n', 'e', 'w', ' ', 't', 'i', 'l', 'e'})) {
        return make_error("the new tile was not written");
    }
    if (!write_file_below(folder.holding_fd(), "index.html", {'n', 'e', 'w', ' ', 'p', 'a', 'g', 'e'})) {
        return make_error("the new page was not written");
    }
    return folder;
}

OutputFolder cut_up_to_swap(const CutFolder& f) {
    auto folder = try_cut_up_to_swap(f);
    EXPECT_TRUE(folder.ok()) << folder.error();
    return folder.ok() ? std::move(folder).value() : OutputFolder();
}

// Whether the swap takes `step` at all: an earlier output without a page or without tiles has
// nothing of that to set aside.
bool swap_takes(SwapStep step, const Earlier& earlier) {
    const bool has_page = earlier.files.count("index.html") > 0;
    const bool has_tiles = earlier.files.size() > (has_page ? 1u : 0u);
    return (step != SwapStep::page_aside || has_page) && (step != SwapStep::tiles_aside || has_tiles);
}

const std::pair<SwapStep, const char*> kSwapSteps[] = {
    {SwapStep::page_aside, "page aside"}, {SwapStep::tiles_aside, "tiles aside"}, {SwapStep::tiles_in, "tiles in"},
    {SwapStep::page_in, "page in"},       {SwapStep::remove_old, "remove old"},
};

// Each step of the swap failing in turn: up to the new page's move the earlier output is put
// back exactly and the cut fails with the step's text; a failure to remove the earlier output
// once the new one stands is no failure, and the next cut removes what was left. A later
// project's folder inside the output folder stays as it was throughout.
TEST(OutputFolder, AFailingSwapStepPutsTheEarlierOutputBack) {
    CutFolder f("swap_fail");
    for (const bool later : {false, true}) {
        for (const Earlier& earlier : earlier_outputs()) {
            for (const auto& [failing, step_name] : kSwapSteps) {
                SCOPED_TRACE(std::string(earlier.name) + (later ? ", a later project beside" : "") +
                             ", failing: " + step_name);
                lay_out(f.out, beside(earlier.files, later));
                bool reached = false;
                Status swapped = ok_status();
                {
                    OutputFolder folder = cut_up_to_swap(f);
                    swapped = folder.publish([&](SwapStep step) -> Status {
                        if (step != failing) return ok_status();
                        reached = true;
                        return make_error("Permission denied");
                    });
                }
                const bool has_page = earlier.files.count("index.html") > 0;
                const bool has_tiles = earlier.files.size() > (has_page ? 1u : 0u);
                if (!swap_takes(failing, earlier)) {
                    EXPECT_FALSE(reached);
                    EXPECT_TRUE(swapped.ok()) << swapped.error();
                    EXPECT_EQ(view(f.out).files, beside(kNewOutput, later));
                    continue;
                }
                ASSERT_TRUE(reached);
                const FolderView after = view(f.out);
                if (failing == SwapStep::remove_old) {
                    ASSERT_TRUE(swapped.ok()) << swapped.error();
                    EXPECT_EQ(after.files, beside(kNewOutput, later));
                    EXPECT_EQ(after.working.size(), (has_page ? 1u : 0u) + (has_tiles ? 1u : 0u));
                    // The next cut clears what was left, and only that.
                    { OutputFolder next = cut_up_to_swap(f); }
                    EXPECT_EQ(view(f.out).files, beside(kNewOutput, later));
                    EXPECT_TRUE(view(f.out).working.empty());
                    continue;
                }
                ASSERT_FALSE(swapped.ok());
                const std::map<SwapStep, std::string> texts = {
                    {SwapStep::page_aside, "清空文件失败 " + (f.out / "index.html").string() + "：Permission denied"},
                    {SwapStep::tiles_aside, "清空目录失败 " + (f.out / "tiles").string() + "：Permission denied"},
                    {SwapStep::tiles_in, "Permission denied"},
                    {SwapStep::page_in, "Permission denied"},
                };
                EXPECT_EQ(swapped.error(), texts.at(failing));
                EXPECT_EQ(after.files, beside(earlier.files, later));
                EXPECT_TRUE(after.working.empty());
            }
        }
    }
}

// How the child of the kill test ended.
constexpr int kDiedAtStep = 10;   // ended itself right before the step
constexpr int kSwapEnded = 11;    // the step never came: the swap ran to its end
constexpr int kSwapFailed = 12;   // the swap failed without reaching the step
constexpr int kSetupFailed = 13;  // the cut up to the swap failed, or something threw

// In a forked child: a cut up to its swap that ends the process right before `dying`. Never
// returns into the test program (that would run the rest of it a second time); the parent
// reads the exit code.
[[noreturn]] void cut_dying_before(const CutFolder& f, SwapStep dying) {
    try {
        auto folder = try_cut_up_to_swap(f);
        if (!folder.ok()) {
            std::fprintf(stderr, "child: %s\n", folder.error().c_str());
            ::_exit(kSetupFailed);
        }
        const Status swapped = folder->publish([&](SwapStep step) -> Status {
            if (step == dying) ::_exit(kDiedAtStep);
            return ok_status();
        });
        if (!swapped.ok()) {
            std::fprintf(stderr, "child: the swap failed: %s\n", swapped.error().c_str());
            ::_exit(kSwapFailed);
        }
        ::_exit(kSwapEnded);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "child: %s\n", e.what());
    } catch (...) {
    }
    ::_exit(kSetupFailed);
}

// A cut killed at any step of its swap: the next cut into the folder finds the earlier output
// whole (put back from where it was set aside) until the new page has moved in, and the new
// output whole from then on; nothing of the killed cut is left. The kill is a real one: a
// child process ends itself right before the step, holding the folder's lock. A later
// project's folder inside the output folder is never part of what is put back or cleared.
TEST(OutputFolder, AKillAtAnySwapStepLeavesOneOutputWhole) {
    CutFolder f("swap_kill");
    for (const bool later : {false, true}) {
        for (const Earlier& earlier : earlier_outputs()) {
            for (const auto& [dying, step_name] : kSwapSteps) {
                SCOPED_TRACE(std::string(earlier.name) + (later ? ", a later project beside" : "") +
                             ", killed before: " + step_name);
                lay_out(f.out, beside(earlier.files, later));
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) cut_dying_before(f, dying);
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(WEXITSTATUS(status), swap_takes(dying, earlier) ? kDiedAtStep : kSwapEnded);
                // The next cut: its lock is free again, and it puts the folder right.
                auto next = OutputFolder::claim(f.out, f.image);
                ASSERT_TRUE(next.ok()) << next.error();
                ASSERT_TRUE(next->prepare().ok());
                next = OutputFolder();  // failed before its own swap: its holding folder goes
                const FolderView after = view(f.out);
                const bool new_stands = dying == SwapStep::remove_old || !swap_takes(dying, earlier);
                EXPECT_EQ(after.files, beside(new_stands ? kNewOutput : earlier.files, later));
                EXPECT_TRUE(after.working.empty()) << after.working.front();
            }
        }
    }
}

// A file the user makes while the swap runs is never removed; an "index.html" made meanwhile
// stops the swap, keeps the user's file and puts the earlier output back.
TEST(OutputFolder, TheSwapRemovesOnlyTheNamesItSetAside) {
    CutFolder f("swap_names");
    const Earlier& earlier = earlier_outputs().front();
    lay_out(f.out, earlier.files);
    {
        OutputFolder folder = cut_up_to_swap(f);
        const Status swapped = folder.publish([&](SwapStep step) -> Status {
            if (step == SwapStep::tiles_in) std::ofstream(f.out / "notes.txt") << "mine";
            return ok_status();
        });
        ASSERT_TRUE(swapped.ok()) << swapped.error();
    }
    auto expected = kNewOutput;
    expected["notes.txt"] = "mine";
    EXPECT_EQ(view(f.out).files, expected);
    EXPECT_TRUE(view(f.out).working.empty());

    lay_out(f.out, earlier.files);
    {
        OutputFolder folder = cut_up_to_swap(f);
        const Status swapped = folder.publish([&](SwapStep step) -> Status {
            if (step == SwapStep::tiles_in) std::ofstream(f.out / "index.html") << "the user's";
            return ok_status();
        });
        ASSERT_FALSE(swapped.ok());
        EXPECT_EQ(swapped.error(), "File exists");
    }
    const FolderView after = view(f.out);
    EXPECT_EQ(after.files.at("index.html"), "the user's");
    EXPECT_EQ(after.files.at("tiles/9/1_1.png"), "old tile");
    EXPECT_EQ(after.files.count("tiles/16/2_2.png"), 0u);
    // The earlier page could not go back over the user's: it stays set aside, hidden, with the
    // holding folder that tells what it is, until the next cut into the folder clears both.
    EXPECT_EQ(after.working.size(), 2u);
    { OutputFolder next = cut_up_to_swap(f); }
    const FolderView next = view(f.out);
    EXPECT_EQ(next.files.at("index.html"), "the user's");
    EXPECT_EQ(next.files.at("tiles/9/1_1.png"), "old tile");
    EXPECT_TRUE(next.working.empty());
}

// The folder stays locked from the claim to the end, across the swap; links and relative
// paths are refused up front.
TEST(OutputFolder, ClaimedForTheCutsWholeLife) {
    CutFolder f("claim");
    auto first = OutputFolder::claim(f.out, f.image);
    ASSERT_TRUE(first.ok()) << first.error();
    const std::string in_use = "输出目录正被另一个切图任务使用：" + f.out.string();
    EXPECT_EQ(OutputFolder::claim(f.out, f.image).error(), in_use);
    // The same folder through another spelling of its path is the same folder.
    EXPECT_EQ(OutputFolder::claim(f.out.string() + "/", f.image).error(), in_use + "/");
    ASSERT_TRUE(first->prepare().ok());
    ASSERT_TRUE(write_file_below(first->holding_fd(), "index.html", {'x'}));
    ASSERT_TRUE(first->publish().ok());
    EXPECT_EQ(OutputFolder::claim(f.out, f.image).error(), in_use);
    first = OutputFolder();
    EXPECT_TRUE(OutputFolder::claim(f.out, f.image).ok());
}

}  // namespace
}  // namespace quorvelin
