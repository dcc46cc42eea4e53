// Where the stores write: a project file only over a regular file, and the data folder's files
// without the new files of writes killed midway piling up beside them.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/special_files.h"
#include "platform/credential_store.h"
#include "store_fixture.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;
using test::call;
using test::folder_listing;
using test::read_text;
using test::SpecialKind;
using test::TempFolder;
using test::write_text;

std::string save_args(const fs::path& path) { return Json{{"req", {{"path", path.string()}, {"data", {1, 2}}}}}.dump(); }

// save_project over something that is not a regular file (directly or through a link) is
// refused by its kind, and the entry stays as it was; a regular file and a new one are written.
TEST(SaveProjectTarget, OnlyARegularFileIsReplaced) {
    TempFolder temp;
    CommandEnv env;
    for (const SpecialKind kind : {SpecialKind::fifo, SpecialKind::socket, SpecialKind::char_device, SpecialKind::folder}) {
        const std::string kind_text(test::special_kind_text(kind));
        SCOPED_TRACE(kind_text);
        const fs::path special = temp.path() / ("special-" + std::to_string(static_cast<int>(kind)));
        if (!test::make_special_entry(special, kind)) {
            // Only a device needs what a machine may not give (root).
            EXPECT_EQ(kind, SpecialKind::char_device) << "cannot make the entry";
            continue;
        }
        const fs::path link = special.string() + "-link";
        fs::create_symlink(special.filename(), link);
        for (const fs::path& target : {special, link}) {
            const std::string before = folder_listing(temp.path());
            const CommandReply reply = call("save_project", save_args(target), env);
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.body, "目标已存在且不是普通文件（" + kind_text + "），未写入：" + target.string());
            EXPECT_EQ(test::entry_type(special), test::special_kind_type(kind));
            EXPECT_EQ(folder_listing(temp.path()), before);
        }
    }

    write_text(temp.path() / "old.json", "old");
    for (const char* name : {"old.json", "new.json"}) {
        const CommandReply reply = call("save_project", save_args(temp.path() / name), env);
        ASSERT_TRUE(reply.ok) << reply.body;
        EXPECT_EQ(read_text(temp.path() / name), "[\n  1,\n  2\n]");
    }
}

// The data folder's commands take its lock, and then remove the new files that killed writes of
// the file they write left: the exact name form of that file only, regular files only.
class LeftoverTempFilesTest : public ::testing::Test {
protected:
    TempFolder temp;
    fs::path folder = temp.path() / "data";
    fs::path elsewhere = temp.path() / "elsewhere";
    MemoryCredentialStore store;
    CommandEnv env = [this] {
        CommandEnv e = test::env_with_folder(folder);
        e.credentials = &store;
        return e;
    }();

    void SetUp() override {
        fs::create_directories(folder);
        fs::create_directories(elsewhere);
        write_text(elsewhere / "precious", "kept");
    }

    // The leftovers of writes of `file` and their look-alikes; gives the names that are to go.
    std::vector<std::string> plant(const std::string& file) {
        const std::string form = "." + file + ".tmp-";
        const std::vector<std::string> leftovers = {form + "k3x9q2m1", form + "00000000"};
        for (const auto& name : leftovers) write_text(folder / name, std::string(4096, '['));
        for (const std::string& name : {form + "k3x9q2m", form + "k3x9q2m12", form + "K3X9Q2M1", "x" + form + "k3x9q2m1",
                                        file + ".tmp-k3x9q2m1", form + "k3x9q2m1.bak"}) {
            write_text(folder / name, "look-alike");
        }
        fs::create_directory(folder / (form + "folder00"));
        write_text(folder / (form + "folder00") / "inner", "kept");
        for (const auto& [to, name] : {std::pair{elsewhere / "precious", form + "linkfile"}, std::pair{elsewhere, form + "linkdir0"}}) {
            if (!fs::is_symlink(folder / name)) fs::create_symlink(to, folder / name);
        }
        return leftovers;
    }

    // The names in the data folder.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename());
        return out;
    }

    void expect_elsewhere_intact() {
        EXPECT_EQ(read_text(elsewhere / "precious"), "kept");
        EXPECT_EQ(folder_listing(elsewhere), "precious\n");
    }
};

TEST_F(LeftoverTempFilesTest, EachHistoryWriteRemovesTheHistorysLeftoversOnly) {
    const std::pair<const char*, std::string> steps[] = {
        {"add_cut_history",
         Json{{"item", {{"id", "a"}, {"createdAt", "x"}, {"title", "t"}, {"imagePath", "/i.png"}, {"outputDir", "/o"},
                        {"project", nullptr}}}}
             .dump()},
        {"remove_cut_history", R"({"id": "a"})"},
    };
    for (const auto& [command, args] : steps) {
        SCOPED_TRACE(command);
        const std::vector<std::string> gone = plant("cut_history.json");
        plant("cloud_settings.json");
        std::set<std::string> expected = names();
        for (const auto& name : gone) expected.erase(name);
        expected.insert({".lock", "cut_history.json"});
        const CommandReply reply = call(command, args, env);
        ASSERT_TRUE(reply.ok) << reply.body;
        EXPECT_EQ(names(), expected);
        EXPECT_EQ(test::entry_type(folder / ".cut_history.json.tmp-linkfile"), static_cast<mode_t>(S_IFLNK));
        EXPECT_EQ(read_text(folder / ".cut_history.json.tmp-folder00" / "inner"), "kept");
        expect_elsewhere_intact();
    }
    // Listing writes nothing and so removes nothing.
    plant("cut_history.json");
    const std::set<std::string> before = names();
    ASSERT_TRUE(call("list_cut_history", "{}", env).ok);
    EXPECT_EQ(names(), before);
}

TEST_F(LeftoverTempFilesTest, ASettingsWriteRemovesTheSettingsLeftoversOnly) {
    const std::vector<std::string> gone = plant("cloud_settings.json");
    plant("cut_history.json");
    std::set<std::string> expected = names();
    for (const auto& name : gone) expected.erase(name);
    expected.insert({".lock", "cloud_settings.json"});
    const CommandReply reply = call("set_cloud_settings", R"({"settings": {"keyPrefix": "maps"}})", env);
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(test::entry_type(folder / ".cloud_settings.json.tmp-linkfile"), static_cast<mode_t>(S_IFLNK));
    EXPECT_EQ(test::entry_type(folder / ".cloud_settings.json.tmp-linkdir0"), static_cast<mode_t>(S_IFLNK));
    EXPECT_EQ(read_text(folder / ".cloud_settings.json.tmp-folder00" / "inner"), "kept");
    expect_elsewhere_intact();
}

}  // namespace
}  // namespace quorvelin
