/*
 * Tests the file helpers on their own, without commands: the strict and plain JSON readers,
 * whole-file atomic writes in a temporary folder, and the UTF-8 check. Each test makes its own
 * temporary folder and checks both the result and what is left in the folder.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/utf8.h"
#include "common/json_text.h"
#include "store_fixture.h"

namespace quorvelin {
namespace {

using test::folder_listing;
using test::read_text;
using test::TempFolder;
using test::write_text;

// The strict reader refuses a key repeated inside one object at any depth, but allows the same key
// in different objects. It also refuses trailing text, empty input and a leading byte order mark.
TEST(StrictJson, RepeatedKeysAreErrorsAnywhere) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"a": 1, "b": 2})", true},
        {R"([{"a": 1}, {"a": 2}])", true},              // the same key in two objects
        {R"({"a": {"a": 1}, "b": {"a": 2}})", true},    // nested objects have their own keys
        {R"({"a": {"b": 1}, "b": 2})", true},
        {R"({"a": 1, "a": 1})", false},
        {R"([0, {"x": [{"k": 1, "k": 2}]}])", false},
        {R"({"a": {"b": {}}, "c": 1, "a": 3})", false},  // repeat after a closed nested object
        {" [1] \n\t", true},
        {"[1] [2]", false},
        {"[1] x", false},
        {"", false},
        {"\xEF\xBB\xBF[1]", false},  // a byte order mark is not JSON
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json_strict(c.text).ok(), c.ok) << c.text;
    }
    EXPECT_EQ(parse_json_strict(R"({"k": 1, "k": 2})").error(), "duplicate field `k`");
    // The plain reader keeps the last value.
    EXPECT_EQ(parse_json(R"({"k": 1, "k": 2})").value(), Json::parse(R"({"k": 2})"));
    // The plain reader refuses a byte order mark too, even though it allows repeated keys.
    EXPECT_FALSE(parse_json("\xEF\xBB\xBF{}").ok());
}

TEST(AtomicFile, ReplacesWholeContentAndLeavesNoTemporaryFile) {
    TempFolder temp;
    const auto path = temp.path() / "f.json";
    // Writing 5000 bytes and then "short" checks that the second write replaces the file rather
    // than overlaying it. The listing shows that no temporary file stays behind.
    ASSERT_TRUE(write_file_atomically(path, std::string(5000, 'a')));
    ASSERT_TRUE(write_file_atomically(path, "short"));
    EXPECT_EQ(read_text(path), "short");
    EXPECT_EQ(folder_listing(temp.path()), "f.json\n");
}

TEST(AtomicFile, NewFileTakesTheCreationMask) {
    TempFolder temp;
    // With a mask of 027, a new file is expected to end at 0640, with no group write and nothing
    // for others. The old mask is restored before any ASSERT, so an early return cannot leave the
    // process mask changed.
    const mode_t old_mask = ::umask(027);
    const Status written = write_file_atomically(temp.path() / "new", "x");
    ::umask(old_mask);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat((temp.path() / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The write goes through the link: the link stays a link, and only the real file takes the new
// content.
TEST(AtomicFile, FollowsALinkToItsFile) {
    TempFolder temp;
    std::filesystem::create_directory(temp.path() / "real");
    write_text(temp.path() / "real" / "p.json", "old");
    std::filesystem::create_symlink("real/p.json", temp.path() / "link.json");
    ASSERT_TRUE(write_file_atomically(temp.path() / "link.json", "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(temp.path() / "link.json"));
    EXPECT_EQ(read_text(temp.path() / "real" / "p.json"), "new");
    EXPECT_EQ(folder_listing(temp.path() / "real"), "p.json\n");
}

// The target is a folder, so the write fails with the message naming the path. The folder's
// content is untouched, and no temporary file is left beside it.
TEST(AtomicFile, FailedRenameKeepsTheOldEntryAndCleansUp) {
    TempFolder temp;
    std::filesystem::create_directory(temp.path() / "taken");
    write_text(temp.path() / "taken" / "inner", "kept");
    const Status written = write_file_atomically(temp.path() / "taken", "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "目标已存在且不是普通文件（文件夹），未写入：" + (temp.path() / "taken").string());
    EXPECT_EQ(read_text(temp.path() / "taken" / "inner"), "kept");
    EXPECT_EQ(folder_listing(temp.path()), "taken\n");
}

TEST(AtomicFile, MissingFolderIsAnError) {
    TempFolder temp;
    // A missing parent folder is not created, and the error is the system's own text.
    const Status written = write_file_atomically(temp.path() / "no" / "f", "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "No such file or directory");
}

TEST(Utf8, ValidAndInvalidSequences) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The invalid cases include a truncated lead byte, a lone continuation byte and a sequence cut
    // short at the end of the text.
    const Case cases[] = {
        {"plain", true},         {"西湖 \xf0\x9f\x97\xba", true}, {"\xc3", false},
        {"\xc0\xaf", false},     {"\xed\xa0\x80", false},         {"\xf4\x90\x80\x80", false},
        {"\x80", false},         {"a\xe6\xb9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace quorvelin
