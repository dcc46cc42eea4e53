// A cut under the system's own thread limit: the worker threads that cannot start leave the cut
// with fewer workers, an image streamed into a file without the thread that writes its pieces
// has them written by its decoding thread, and the tiles are those of a cut without the limit.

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

// Runs the cut into `out` (the image loaded by `start_load` when given); its files, or nothing
// (with the reason on stderr) when it failed.
bool cut_into(const CutFolder& f, const fs::path& out, FileMap& files, const ImageLoadStart& start_load = {}) {
    StartCutRequest request = f.request(14, 18);
    request.options.outputDir = out.string();
    auto result = start_load ? run_cut_job(request, {}, fresh_flag(), start_load) : run_cut_job(request, {}, fresh_flag());
    if (!result) {
        std::fprintf(stderr, "the cut failed: %s\n", result.error().c_str());
        return false;
    }
    files = files_below(out);
    return true;
}

// In a death test's child: a cut of a 600 x 400 image (its load started by `start_load` when
// given) under a limit of `extra` more threads, then the same cut without the limit; true when
// both wrote the same files.
bool same_files_under_limit(const char* name, unsigned extra, const ImageLoadStart& start_load = {}) {
    CutFolder f(name, 600, 400);
    const fs::path home = f.root / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    if (!test::limit_threads(extra, f.root)) return false;
    FileMap limited_files;
    if (!cut_into(f, f.root / "limited", limited_files, start_load)) return false;
    if (!test::raise_thread_limit()) return false;
    FileMap free_files;
    if (!cut_into(f, f.root / "free", free_files)) return false;
    std::fprintf(stderr, "%zu files, %zu without the limit\n", limited_files.size(), free_files.size());
    return limited_files.size() > 20 && limited_files == free_files;
}

// The image's load has one thread of its own; beside it, `extra - 1` threads at most can start
// for the tile work (none of them, or one at most while the load's thread still runs).
TEST(ThreadLimitDeathTest, ACutGoesOnWithTheWorkersThatCanStart) {
    if (!test::can_limit_threads()) GTEST_SKIP() << "no thread limit can be set here (needs root)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const unsigned extra : {1u, 2u, 3u}) {
        SCOPED_TRACE("threads allowed: " + std::to_string(extra));
        EXPECT_EXIT(test::end_child(same_files_under_limit("thread-limit", extra)), ::testing::ExitedWithCode(0), "");
    }
}

// The image's rows streamed into a file in pieces of a few rows, as an image above the memory
// limit is: the load's decoding thread, and beside it a thread that writes the pieces. With one
// thread allowed, the decoding thread takes it and writes the pieces itself, and no worker
// starts; with more, the writer and the workers share what is left in whatever order they
// start.
TEST(ThreadLimitDeathTest, AStreamedImageIsCutWithTheThreadsThatCanStart) {
    if (!test::can_limit_threads()) GTEST_SKIP() << "no thread limit can be set here (needs root)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Rows of 2400 bytes: pieces of 6 rows, a window of 27 rows ahead of the rows given back.
    const ImageLoadStart streamed = [](const std::string& path, const LoadProgress& progress, const LoadRoom& room) {
        auto store = start_pixel_store_load(path, progress, 0, true, 64 * 1024, room);
        if (store && !store->on_disk()) return Result<PixelStore>(make_error("the image was not streamed into a file"));
        return store;
    };
    for (const unsigned extra : {1u, 2u, 3u}) {
        SCOPED_TRACE("threads allowed: " + std::to_string(extra));
        EXPECT_EXIT(test::end_child(same_files_under_limit("thread-limit-streamed", extra, streamed)),
                    ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace quorvelin
