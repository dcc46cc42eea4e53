/*
 * Tests FileLock::acquire across processes. A child process must wait while the test holds the
 * lock, and the journal's line order shows who wrote first. A program started while the lock is
 * held must not keep it after the holder lets go. Failures must report the system's own text, and
 * a link at the lock's path must never be followed.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/file_lock.h"
#include "fixtures/lock_waiter.h"
#include "fixtures/temp_folder.h"

// The spawned shell receives this process's environment through environ.
extern char** environ;

namespace quorvelin {
namespace {

using test::ChildProcess;
using test::TempFolder;

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void append_line(const std::filesystem::path& file, const std::string& line) {
    std::ofstream(file, std::ios::app) << line << "\n";
}

// Whether another open of `file` could take its lock now.
bool lock_is_free(const std::filesystem::path& file) {
    // The check uses a fresh open because flock belongs to the open file description, so even this
    // process's own second open contends with a held lock. LOCK_NB makes the call return at once.
    // A successful flock is undone by the close, and an open that fails counts as not free.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
}

// lock_file and journal are declared after temp because members initialize in declaration order
// and both read temp.path().
class FileLockTest : public ::testing::Test {
protected:
    TempFolder temp;
    std::filesystem::path lock_file = temp.path() / ".lock";
    std::filesystem::path journal = temp.path() / "journal";
};

TEST_F(FileLockTest, AnotherProcessWaitsUntilTheHolderLetsGo) {
    ChildProcess child([&] {
        auto lock = FileLock::acquire(lock_file);
        // Returning false makes succeeded() report a failed acquire instead of a silent pass.
        if (!lock) return false;
        append_line(journal, "child");
        return true;
    });
    auto held = FileLock::acquire(lock_file);
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(lock_file));
    child.go();
    // The holder's line is written only after the child is seen blocked, so the journal reads
    // "holder\nchild\n" only if the child wrote after the release.
    ASSERT_TRUE(child.wait_until_blocked_on(lock_file)) << "the child took the lock while it was held";
    append_line(journal, "holder");
    { FileLock released = std::move(held).value(); }
    ASSERT_TRUE(child.succeeded());
    EXPECT_EQ(read_text(journal), "holder\nchild\n");
    EXPECT_TRUE(lock_is_free(lock_file));
}

TEST_F(FileLockTest, AProgramStartedWhileHeldDoesNotKeepTheLock) {
    int input[2];
    int output[2];
    // Both pipes are close-on-exec so the shell gets only the ends that dup2 places on stdin and
    // stdout.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    pid_t program = -1;
    {
        auto held = FileLock::acquire(lock_file);
        ASSERT_TRUE(held) << held.error();
        EXPECT_FALSE(lock_is_free(lock_file));
        // The program says it has started, then runs until its input ends: it outlives the lock.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("echo started; cat"),
                        nullptr};
        ASSERT_EQ(::posix_spawnp(&program, "sh", &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ::close(output[1]);
    char said[8] = {};
    // The parent's write end was closed first, so a shell that dies gives end of file instead of a
    // read that hangs. Getting "started" proves the program is still running after the lock's
    // scope ended.
    ASSERT_EQ(::read(output[0], said, 7), 7);
    EXPECT_STREQ(said, "started");
    // If the spawned program had inherited the locking descriptor, the lock would still be taken
    // here.
    EXPECT_TRUE(lock_is_free(lock_file)) << "the started program still holds the lock";
    ::close(input[1]);
    ::close(input[0]);
    ::close(output[0]);
    int status = 0;
    // Closing input[1] above ends cat's input, so the shell exits and can be reaped.
    EXPECT_EQ(::waitpid(program, &status, 0), program);
}

TEST_F(FileLockTest, FailuresGiveTheSystemText) {
    // The link points at a name that does not exist, so following it would create "elsewhere". The
    // check below shows that never happens.
    std::filesystem::create_symlink(temp.path() / "elsewhere", temp.path() / "link");
    std::filesystem::create_directory(temp.path() / "folder");
    struct Case {
        std::filesystem::path file;
        std::string error;
    };
    const Case cases[] = {
        {temp.path() / "missing" / ".lock", "No such file or directory"},
        {temp.path() / "link", "Too many levels of symbolic links"},
        {temp.path() / "folder", "Is a directory"},
    };
    for (const auto& c : cases) {
        auto lock = FileLock::acquire(c.file);
        ASSERT_FALSE(lock) << c.file;
        EXPECT_EQ(lock.error(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "elsewhere")) << "a link is never followed";
}

}  // namespace
}  // namespace quorvelin
