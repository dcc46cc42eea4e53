/*
 * Drives the save_project and load_project commands through call with a default CommandEnv. The
 * project data goes only where the arguments point. Saving writes the data pretty-printed with
 * sorted keys and creates missing folders, while loading returns it compact. The tests then check
 * that bad arguments and failing reads or writes give a fixed or system text and leave the folder
 * as it was.
 */
#include <string>

#include <gtest/gtest.h>

#include "app/project_file.h"
#include "store_fixture.h"

namespace quorvelin {
namespace {

using test::call;
using test::read_text;
using test::TempFolder;
using test::write_text;

// Both commands take a single named argument: "req" for a save and "path" for a load.
std::string save_args(const Json& req) { return Json{{"req", req}}.dump(); }
std::string load_args(const std::filesystem::path& path) { return Json{{"path", path.string()}}.dump(); }

class ProjectFileTest : public ::testing::Test {
protected:
    TempFolder temp;
    CommandEnv env;
};

// req is accepted as an object, where the extra key "other" is ignored, or as a two-element array
// of path and data. Both forms must write the same file, and the missing folders a/b are created.
TEST_F(ProjectFileTest, RoundTripWithSortedKeysInBothForms) {
    const Json data = Json::parse(R"({"zoom": 3, "bounds": {"ne": [1.5, 2], "sw": null}, "名称": "西湖", "empty": {}})");
    const auto by_object = temp.path() / "a" / "b" / "p.json";  // folders are created
    const auto by_array = temp.path() / "q.quorvelin";
    auto saved = call("save_project", save_args({{"data", data}, {"path", by_object.string()}, {"other", 1}}), env);
    ASSERT_TRUE(saved.ok) << saved.body;
    // A successful save replies with the JSON null.
    EXPECT_EQ(saved.body, "null");
    saved = call("save_project", save_args(Json::array({by_array.string(), data})), env);
    ASSERT_TRUE(saved.ok) << saved.body;

    // The file uses two-space indent with keys sorted by byte order, so "名称", whose UTF-8 bytes
    // are above ASCII, comes after "zoom". The empty object stays {}.
    const std::string expected = R"({
  "bounds": {
    "ne": [
      1.5,
      2
    ],
    "sw": null
  },
  "empty": {},
  "zoom": 3,
  "名称": "西湖"
})";
    EXPECT_EQ(read_text(by_object), expected);
    EXPECT_EQ(read_text(by_array), expected);

    auto loaded = call("load_project", load_args(by_object), env);
    ASSERT_TRUE(loaded.ok) << loaded.body;
    // The load reply is the same value on one line, with the same sorted key order.
    EXPECT_EQ(loaded.body, R"({"bounds":{"ne":[1.5,2],"sw":null},"empty":{},"zoom":3,"名称":"西湖"})");
}

TEST_F(ProjectFileTest, NullAndOtherPlainValues) {
    // Scalars and an empty array are written exactly as their JSON text. For example, the file for
    // -1.25 holds just "-1.25", and loading returns the same text.
    for (const char* value : {"null", "[]", "\"text\"", "-1.25", "true"}) {
        const auto path = temp.path() / "v.json";
        auto saved = call("save_project", save_args({{"path", path.string()}, {"data", Json::parse(value)}}), env);
        ASSERT_TRUE(saved.ok) << saved.body;
        EXPECT_EQ(read_text(path), value);
        auto loaded = call("load_project", load_args(path), env);
        EXPECT_TRUE(loaded.ok);
        EXPECT_EQ(loaded.body, value);
    }
}

TEST_F(ProjectFileTest, SavingReplacesTheWholeFileAndKeepsItsPermissions) {
    const auto path = temp.path() / "p.json";
    write_text(path, std::string(1000, 'x'));
    // The existing file has mode 0640, and the save must keep that mode while cutting the 1000
    // bytes down to "1".
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    auto saved = call("save_project", save_args({{"path", path.string()}, {"data", 1}}), env);
    ASSERT_TRUE(saved.ok) << saved.body;
    EXPECT_EQ(read_text(path), "1");
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    EXPECT_EQ(test::folder_listing(temp.path()), "p.json\n") << "no temporary file may stay behind";
}

TEST_F(ProjectFileTest, ArgumentErrors) {
    const auto path = (temp.path() / "never.json").string();
    struct Case {
        std::string command;
        std::string args;
        std::string error;
    };
    // The array length errors name the length given: 1 is too short for the two fields, and 3 is
    // one too many. A missing "req" key has its own text, distinct from a field missing inside
    // req.
    const Case cases[] = {
        {"save_project", save_args(Json::array({path})),
         "invalid args `req` for command `save_project`: invalid length 1, expected struct SaveProjectRequest with 2 elements"},
        {"save_project", save_args(Json::array({path, 1, 2})),
         "invalid args `req` for command `save_project`: invalid length 3, expected fewer elements in array"},
        {"save_project", save_args({{"path", path}}),
         "invalid args `req` for command `save_project`: missing field `data`"},
        {"save_project", save_args({{"data", 1}}),
         "invalid args `req` for command `save_project`: missing field `path`"},
        {"save_project", save_args({{"path", 7}, {"data", 1}}),
         "invalid args `req` for command `save_project`: invalid type: integer `7`, expected a string"},
        {"save_project", "{}",
         "invalid args `req` for command `save_project`: command save_project missing required key req"},
        {"load_project", "{}",
         "invalid args `path` for command `load_project`: command load_project missing required key path"},
        {"load_project", R"({"path": ["a"]})",
         "invalid args `path` for command `load_project`: invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args, env);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.body, c.error);
    }
    // None of the failing calls created anything, not even the path named in the arguments.
    EXPECT_EQ(test::folder_listing(temp.path()), "");
}

TEST_F(ProjectFileTest, LoadFailures) {
    struct Case {
        const char* name;
        // A null name means no file is written, so the load reads a path that does not exist.
        std::string content;  // empty name: no file
        std::string error_start;
    };
    const Case cases[] = {
        {nullptr, "", "No such file or directory"},
        {"empty.json", "", "parse error at line 1, column 1: "},
        {"trailing.json", "{\"a\": 1}\n x", "parse error at line 2, column 2: "},
        {"second_line.json", "[1,\n  2,,]", "parse error at line 2, column 5: "},
        {"latin1.json", "\"caf\xe9\"", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        const auto path = temp.path() / (c.name ? c.name : "missing.json");
        if (c.name) write_text(path, c.content);
        auto r = call("load_project", load_args(path), env);
        EXPECT_FALSE(r.ok);
        // Only the prefix is compared, because the parser's detail after it is not fixed here.
        EXPECT_EQ(r.body.substr(0, c.error_start.size()), c.error_start) << r.body;
    }
    // A folder is not a project file.
    auto r = call("load_project", load_args(temp.path()), env);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "Is a directory");
}

// Loading uses the plain reader. A key repeated at any depth keeps its last value, spaces around
// the value are allowed, and the reply comes back sorted.
TEST_F(ProjectFileTest, RepeatedKeyInAProjectFileKeepsItsLastValue) {
    const auto path = temp.path() / "dup.json";
    write_text(path, R"(  {"b": 1, "a": {"x": 1, "x": 2}, "b": 3} )");
    auto r = call("load_project", load_args(path), env);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body, R"({"a":{"x":2},"b":3})");
}

TEST_F(ProjectFileTest, SaveFailuresGiveTheSystemText) {
    const auto blocker = temp.path() / "file";
    write_text(blocker, "keep");
    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    // The first case fails because a regular file stands where the parent folder would be made.
    // The second fails because the target path names a folder.
    const Case cases[] = {
        {blocker / "p.json", "Not a directory"},  // parent folder cannot be made
        {temp.path(), "目标已存在且不是普通文件（文件夹），未写入：" + temp.path().string()},  // the path names a folder
    };
    for (const auto& c : cases) {
        auto r = call("save_project", save_args({{"path", c.path.string()}, {"data", 1}}), env);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.body, c.error);
    }
    // The blocking file keeps its content, and neither save left a temporary file.
    EXPECT_EQ(read_text(blocker), "keep");
    EXPECT_EQ(test::folder_listing(temp.path()), "file\n");
}

}  // namespace
}  // namespace quorvelin
