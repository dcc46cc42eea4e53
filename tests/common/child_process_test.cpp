// The test fixture that runs a piece of a test in a child process: the child's text arrives
// whole or not at all, and a child that cannot be started fails the test that asked for it.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fixtures/child_process.h"
#include "fixtures/temp_folder.h"
#include "fixtures/thread_limit.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;

// The pipes this process holds open.
std::vector<int> open_pipes() {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.string().rfind("pipe:", 0) == 0) fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

TEST(RunInChild, TheChildsTextOrHowItEnded) {
    const std::string big(1 << 20, 'x');  // more than a pipe holds at once
    EXPECT_EQ(test::run_in_child([&] { return big; }), big);
    EXPECT_EQ(test::run_in_child([] {
                  ::raise(SIGKILL);
                  return std::string("after");
              }),
              "<child died: signal 9>");
    // A text the child cannot send is never taken for an empty one.
    EXPECT_EQ(test::run_in_child([] {
                  for (const int fd : open_pipes()) ::close(fd);
                  return std::string("lost");
              }),
              "<child exited: code 1>");
}

// With no process left to its user, the fork fails: the test is failed with the system's text,
// instead of waiting for a child that never was or going on with an empty text.
TEST(RunInChildDeathTest, AChildThatCannotStartFailsTheTest) {
    if (!test::can_limit_threads()) GTEST_SKIP() << "no process limit can be set here (needs root)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto refused = [] {
        test::TempFolder owned;
        if (!test::limit_threads(0, owned.path())) return false;
        std::string text;
        EXPECT_NONFATAL_FAILURE(text = test::run_in_child([] { return std::string("ran"); }),
                                "the child process could not be started: Resource temporarily unavailable");
        EXPECT_EQ(text, "<fork: Resource temporarily unavailable>");
        return !::testing::Test::HasFailure();
    };
    EXPECT_EXIT(test::end_child(refused()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvelin
