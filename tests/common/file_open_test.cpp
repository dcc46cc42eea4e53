/*
 * Tests the file-opening helpers. The tests cover exclusive creation relative to a folder
 * descriptor, creation under random names that retries taken names, opening that accepts only a
 * regular file and never blocks on a FIFO, and two ways of making a file that never stays visible
 * in its folder. Every failure is reported as the system's error text, and every descriptor
 * returned is close-on-exec.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "common/file_open.h"
#include "fixtures/temp_folder.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Checks a file made without a name: no link to it, only its owner may read and write it, and
// it holds what is written through `fd`. Returns where the system says it lives.
std::string expect_private_nameless_file(const UniqueFd& fd) {
    // st_nlink of 0 means no folder entry names the file, and masking to the permission bits
    // requires exactly 0600.
    struct stat info {};
    EXPECT_EQ(::fstat(fd.get(), &info), 0);
    EXPECT_EQ(info.st_nlink, 0u);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // pwrite and pread at offset 0 leave the file offset alone and show the descriptor was opened
    // for both reading and writing.
    EXPECT_EQ(::pwrite(fd.get(), "abc", 3, 0), 3);
    char back[3] = {};
    EXPECT_EQ(::pread(fd.get(), back, 3, 0), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
    char target[4096] = {};
    // At most 4095 bytes are read into the zeroed array, so the target stays null-terminated when
    // it is returned.
    EXPECT_GT(::readlink(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), target, sizeof target - 1), 0);
    return target;
}

TEST(CreateNewFile, NeverAnExistingEntryNorThroughALink) {
    TempFolder dir;
    write_file(dir.path() / "kept", "old");
    fs::create_symlink(dir.path() / "kept", dir.path() / "link");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    // The *_at calls resolve names relative to this folder descriptor.
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);

    struct Case {
        const char* name;
        const char* expected;  // the failure text, or nullptr for a new file
    };
    // A link, even a dangling one, counts as an existing entry, so nothing is ever created through
    // it.
    const Case cases[] = {
        {"new", nullptr},
        {"kept", "File exists"},
        {"link", "File exists"},
        {"dangling", "File exists"},  // its target is not made either
        {"missing/new", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = create_new_file_at(folder.get(), c.name, O_WRONLY, 0600);
        if (c.expected == nullptr) {
            ASSERT_TRUE(made) << made.error();
            struct stat info {};
            ASSERT_EQ(::fstat(made->get(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
            // Only O_WRONLY was passed, so FD_CLOEXEC must have been added by the function itself.
            EXPECT_NE(::fcntl(made->get(), F_GETFD) & FD_CLOEXEC, 0);
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error(), c.expected);
        }
    }
    EXPECT_EQ(read_file(dir.path() / "kept"), "old");
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(CreateRandomlyNamedFile, TakenNamesAreTriedAgainUntilTheAttemptsRunOut) {
    TempFolder dir;
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);

    // The name is the prefix followed by 12 characters drawn only from "ab", 6 + 12 = 18
    // characters in all.
    auto made = create_randomly_named_file_at(folder.get(), {".part-", 12, "ab", 16}, O_WRONLY, 0600);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->name.size(), 6u + 12u);
    EXPECT_EQ(made->name.substr(0, 6), ".part-");
    EXPECT_EQ(made->name.find_first_not_of("ab", 6), std::string::npos);
    EXPECT_TRUE(fs::exists(dir.path() / made->name));

    // Two names can be drawn ("x-a", "x-b"): a third file finds both taken.
    for (int i = 0; i < 2; ++i) {
        // One character from "ab" allows only "x-a" and "x-b", so the third call below can only
        // draw taken names and ends with "File exists".
        auto again = create_randomly_named_file_at(folder.get(), {"x-", 1, "ab", 1000}, O_WRONLY, 0600);
        ASSERT_TRUE(again) << again.error();
    }
    auto full = create_randomly_named_file_at(folder.get(), {"x-", 1, "ab", 1000}, O_WRONLY, 0600);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "File exists");

    // Any other failure ends the search at once.
    auto missing = create_randomly_named_file_at(AT_FDCWD, {(dir.path() / "missing" / "t").string(), 4, "ab", 16},
                                                 O_WRONLY, 0600);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(OpenRegularFile, OnlyARegularFileNeverWaitingOnAFifo) {
    TempFolder dir;
    write_file(dir.path() / "file", "text");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);  // no writer: a plain open would wait
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(dir.path() / "file", dir.path() / "link");
    struct Case {
        const char* name;
        const char* expected;  // the failure text, or nullptr
    };
    const Case cases[] = {
        {"file", nullptr},
        {"link", nullptr},  // the file the user named may be reached through a link
        {"fifo", "not a regular file"},
        {"folder", "Is a directory"},
        {"missing", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat info {};
        // The stat of the opened file is written to info, and its size is 4 for "text".
        auto opened = open_regular_file(dir.path() / c.name, &info);
        if (c.expected == nullptr) {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(info.st_size, 4);
            // The FIFO case returns without waiting, yet the descriptor handed back has no
            // O_NONBLOCK, so later reads block as usual.
            EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);  // read normally from here on
            EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), c.expected);
        }
    }
}

TEST(CreateUnlinkedFile, NothingIsLeftBehind) {
    TempFolder dir;
    // The result is either the descriptor or a failure that names the step and the system's text.
    auto made = create_unlinked_file(dir.path(), ".tmp");
    ASSERT_TRUE(std::holds_alternative<UniqueFd>(made)) << std::get<UnlinkedFileFailure>(made).text;
    const UniqueFd& fd = std::get<UniqueFd>(made);
    // The folder is already empty because the file's name was removed before the call returned.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    const std::string target = expect_private_nameless_file(fd);
    // The kernel's path for the descriptor still begins with the folder and the ".tmp" prefix of
    // the name the file briefly had.
    EXPECT_EQ(target.rfind((dir.path() / ".tmp").string(), 0), 0u) << target;

    auto missing = create_unlinked_file(dir.path() / "missing", ".tmp");
    ASSERT_TRUE(std::holds_alternative<UnlinkedFileFailure>(missing));
    // A folder that does not exist fails at the create step, before any name could need removing.
    EXPECT_EQ(std::get<UnlinkedFileFailure>(missing).step, UnlinkedFileStep::create);
    EXPECT_EQ(std::get<UnlinkedFileFailure>(missing).text, "No such file or directory");
}


// The unnamed file never shows in its folder; a folder that cannot take one fails at the
// unnamed file itself, never by falling back to a named one.
TEST(CreateUnnamedFile, NeverShowsInItsFolder) {
    TempFolder dir;
    auto made = create_unnamed_file(dir.path(), ".tmp");
    ASSERT_TRUE(std::holds_alternative<UniqueFd>(made)) << std::get<UnlinkedFileFailure>(made).text;
    const UniqueFd& fd = std::get<UniqueFd>(made);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    const std::string target = expect_private_nameless_file(fd);
    // Unlike the unlinked file, this target carries no ".tmp" name, only the folder followed by
    // "/".
    EXPECT_EQ(target.rfind(dir.path().string() + "/", 0), 0u) << target;

    write_file(dir.path() / "file", "text");
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"missing", "No such file or directory"},
        {"file", "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = create_unnamed_file(dir.path() / c.name, ".tmp");
        ASSERT_TRUE(std::holds_alternative<UnlinkedFileFailure>(failed));
        EXPECT_EQ(std::get<UnlinkedFileFailure>(failed).step, UnlinkedFileStep::create);
        EXPECT_EQ(std::get<UnlinkedFileFailure>(failed).text, c.expected);
    }
}

}  // namespace
}  // namespace quorvelin
