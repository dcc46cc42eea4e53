// A cut under the system's own thread limit: the worker threads that cannot start leave the cut
// with fewer workers, and its tiles are those of a cut without the limit.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cut_fixture.h"
#include "fixtures/thread_limit.h"
#include "tiler/cut_job.h"

namespace quorvelin {
namespace {

using namespace quorvelin::testing;

using FileMap = std::map<std::string, std::vector<std::uint8_t>>;

FileMap files_below(const fs::path& dir) {
    FileMap out;
    for (const auto& name : list_files(dir)) out[name] = read_bytes(dir / name);
    return out;
}

// Runs the cut into `out`; its files, or nothing (with the reason on stderr) when it failed.
bool cut_into(const CutFolder& f, const fs::path& out, FileMap& files) {
    StartCutRequest request = f.request(14, 18);
    request.options.outputDir = out.string();
    auto result = run_cut_job(request, {}, fresh_flag());
    if (!result) {
        std::fprintf(stderr, "the cut failed: %s\n", result.error().c_str());
        return false;
    }
    files = files_below(out);
    return true;
}

// The image's load has one thread of its own; beside it, `extra - 1` threads at most can start
// for the tile work (none of them, or one at most while the load's thread still runs).
TEST(ThreadLimitDeathTest, ACutGoesOnWithTheWorkersThatCanStart) {
    if (!test::can_limit_threads()) GTEST_SKIP() << "no thread limit can be set here (needs root)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto limited = [](unsigned extra) {
        CutFolder f("thread-limit", 600, 400);
        const fs::path home = f.root / "home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        if (!test::limit_threads(extra, f.root)) return false;
        FileMap limited_files;
        if (!cut_into(f, f.root / "limited", limited_files)) return false;
        if (!test::raise_thread_limit()) return false;
        FileMap free_files;
        if (!cut_into(f, f.root / "free", free_files)) return false;
        std::fprintf(stderr, "%zu files, %zu without the limit\n", limited_files.size(), free_files.size());
        return limited_files.size() > 20 && limited_files == free_files;
    };
    for (const unsigned extra : {1u, 2u, 3u}) {
        SCOPED_TRACE("threads allowed: " + std::to_string(extra));
        EXPECT_EXIT(test::end_child(limited(extra)), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace quorvelin
