// The stores under hostile input: values nested without end, NUL bytes in paths, special
// files and huge files where a project or history file is expected. Each call answers at
// once with a clear text and touches nothing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/json_text.h"
#include "store_fixture.h"

namespace quorvelin {
namespace {

using test::call;
using test::env_with_folder;
using test::read_text;
using test::TempFolder;
using test::write_text;

std::string deep_text(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string too_deep_reason() {
    return "invalid value: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels, expected any JSON value";
}

class HostileInputTest : public ::testing::Test {
protected:
    TempFolder temp;
    std::filesystem::path folder = temp.path() / "data";
    CommandEnv env = env_with_folder(folder);
};

TEST_F(HostileInputTest, DeepValuesInArgumentsAreRefusedAndNothingIsWritten) {
    const auto project = temp.path() / "p.json";
    const std::string deep = deep_text(40000);
    auto saved = call("save_project", R"({"req": {"path": ")" + project.string() + R"(", "data": )" + deep + "}}", env);
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.body, "invalid args `req` for command `save_project`: " + too_deep_reason());
    EXPECT_FALSE(std::filesystem::exists(project));

    for (const char* field : {"project", "result"}) {
        std::string item = R"({"id":"a","createdAt":"c","title":"t","imagePath":"i","outputDir":"/o","project":null)";
        item += std::string(",\"") + field + "\":" + deep + "}";
        auto added = call("add_cut_history", "{\"item\":" + item + "}", env);
        EXPECT_FALSE(added.ok) << field;
        EXPECT_EQ(added.body, "invalid args `item` for command `add_cut_history`: " + too_deep_reason()) << field;
    }
    EXPECT_FALSE(std::filesystem::exists(folder));

    // As deep as the reader allows round-trips through both stores.
    const std::string limit = deep_text(kMaxJsonDepth - 2);
    ASSERT_TRUE(call("save_project", R"({"req": [")" + project.string() + R"(", )" + limit + "]}", env).ok);
    auto loaded = call("load_project", R"({"path": ")" + project.string() + R"("})", env);
    ASSERT_TRUE(loaded.ok) << loaded.body;
    EXPECT_EQ(loaded.body, limit);
    auto added = call("add_cut_history",
                      R"({"item":{"id":"a","createdAt":"c","title":"t","imagePath":"i","outputDir":"/o","project":)" +
                          limit + "}}",
                      env);
    ASSERT_TRUE(added.ok) << added.body;
    auto listed = call("list_cut_history", "{}", env);
    ASSERT_TRUE(listed.ok);
    EXPECT_NE(listed.body.find(limit), std::string::npos);
}

TEST_F(HostileInputTest, DeepProjectFileIsAReadingErrorWithItsPlace) {
    const auto project = temp.path() / "deep.json";
    write_text(project, "\n" + deep_text(40000));
    auto r = call("load_project", R"({"path": ")" + project.string() + R"("})", env);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "parse error at line 2, column " + std::to_string(kMaxJsonDepth + 1) + ": nesting deeper than " +
                          std::to_string(kMaxJsonDepth) + " levels");
}

TEST_F(HostileInputTest, NumberOutOfRangeInAProjectFileNamesItsPlace) {
    const auto project = temp.path() / "big.json";
    write_text(project, "{\n  \"zoom\": 1e400\n}");
    auto r = call("load_project", R"({"path": ")" + project.string() + R"("})", env);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "parse error at line 2, column 15: number overflow parsing '1e400'");
}

// A history file holding a value too deep reads as unreadable: every history command works
// and the file is kept as the backup when a new list is written.
TEST_F(HostileInputTest, DeepHistoryFileReadsAsUnreadableAndIsKept) {
    std::filesystem::create_directories(folder);
    const std::string deep =
        R"([{"id":"a","createdAt":"c","title":"t","imagePath":"i","outputDir":"/o","project":)" + deep_text(40000) + "}]";
    write_text(folder / "cut_history.json", deep);
    auto listed = call("list_cut_history", "{}", env);
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.body, "[]");
    auto removed = call("remove_cut_history", R"({"id": "a"})", env);
    ASSERT_TRUE(removed.ok) << removed.body;
    EXPECT_EQ(removed.body, "[]");
    EXPECT_EQ(read_text(folder / "cut_history.json.bak"), deep);
    EXPECT_EQ(read_text(folder / "cut_history.json"), "[]");
}

TEST_F(HostileInputTest, PathsWithNulBytesAreRefusedAndTouchNothing) {
    const std::string cut_short = (temp.path() / "p.json").string();
    const Json nul_path = cut_short + std::string("\0.txt", 5);
    auto saved = call("save_project", Json{{"req", {{"path", nul_path}, {"data", 1}}}}.dump(), env);
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.body, "invalid args `req` for command `save_project`: invalid value: string " + nul_path.dump() +
                              ", expected a path without NUL bytes");
    EXPECT_FALSE(std::filesystem::exists(cut_short));

    write_text(cut_short, "1");
    auto loaded = call("load_project", Json{{"path", nul_path}}.dump(), env);
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.body, "invalid args `path` for command `load_project`: invalid value: string " + nul_path.dump() +
                               ", expected a path without NUL bytes");
}

// A FIFO would block the main thread, /dev/zero would be read until memory runs out; both are
// refused at once, and so is a file above the size limit.
TEST_F(HostileInputTest, OnlyRegularFilesOfBoundedSizeAreRead) {
    const auto fifo = temp.path() / "pipe.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto huge = temp.path() / "huge.json";
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxReadFileBytes) + 1), 0);  // sparse: no disk used
        ::close(fd);
    }
    struct Case {
        std::filesystem::path path;
        const char* error;
    };
    const Case cases[] = {
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {huge, "the file is larger than 256 MiB"},
    };
    for (const auto& c : cases) {
        auto r = call("load_project", Json{{"path", c.path.string()}}.dump(), env);
        EXPECT_FALSE(r.ok) << c.path;
        EXPECT_EQ(r.body, c.error) << c.path;
    }
    // A history file that is a FIFO is unreadable: kept aside, not waited on.
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / "cut_history.json").c_str(), 0600), 0);
    auto listed = call("list_cut_history", "{}", env);
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.body, "[]");
}

}  // namespace
}  // namespace quorvelin
