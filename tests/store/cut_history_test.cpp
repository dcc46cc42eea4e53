/*
 * Exercises the list_cut_history, add_cut_history and remove_cut_history commands against a nested
 * temporary data folder. The tests pin the exact file layout and reply text, the defaults and the
 * array form of an entry, and the filling of blank ids and times. They check one entry per output
 * folder and at most forty entries. An unreadable or oversized file is listed as empty and set
 * aside under a free numbered backup name at the next write. Other tests check the size cap on
 * writes, argument errors, a missing home folder and a failed write. Each test builds its state
 * through earlier calls, in order.
 */
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/cut_history.h"
#include "history_entries.h"
#include "store_fixture.h"

namespace quorvelin {
namespace {

using test::add_args;
using test::call;
using test::entry;
using test::env_with_folder;
using test::ids_of;
using test::read_text;
using test::TempFolder;
using test::write_text;

class CutHistoryTest : public ::testing::Test {
protected:
    TempFolder temp;
    // Nested, so that writing must create the folder and its parents.
    std::filesystem::path folder = temp.path() / "share" / "cn.pemtra.quorvelin";
    std::filesystem::path file = folder / "cut_history.json";
    std::filesystem::path backup = folder / "cut_history.json.bak";
    // env is built after folder, so it points at the nested path that a first write must create.
    CommandEnv env = env_with_folder(folder);

    // Fills the history with entries n-1 (oldest) .. 0 (newest), output folders "/out/<n>".
    void fill(int n) {
        // Entries are added oldest first because each add puts its entry at the front. After
        // fill(3), the list reads id0, id1, id2. Every output folder differs, so no add replaces
        // another.
        for (int i = n - 1; i >= 0; --i) {
            auto r = call("add_cut_history", add_args(entry("id" + std::to_string(i), "/out/" + std::to_string(i))), env);
            ASSERT_TRUE(r.ok) << r.body;
        }
    }
};

TEST_F(CutHistoryTest, MissingFileListsEmptyAndRemoveWritesAnEmptyList) {
    auto listed = call("list_cut_history", "{}", env);
    EXPECT_TRUE(listed.ok);
    EXPECT_EQ(listed.body, "[]");
    EXPECT_FALSE(std::filesystem::exists(folder)) << "listing must not create the folder";

    // Removing from a missing file still writes an empty list, creating the folder on the way, and
    // makes no backup because no unreadable file existed.
    auto removed = call("remove_cut_history", R"({"id": "anything"})", env);
    EXPECT_TRUE(removed.ok) << removed.body;
    EXPECT_EQ(removed.body, "[]");
    EXPECT_EQ(read_text(file), "[]");
    EXPECT_FALSE(std::filesystem::exists(backup));
}

TEST_F(CutHistoryTest, FileAndReplyHoldTheExactLayout) {
    // The keys come in any order, with an unknown key, the largest 64-bit count, and numbers
    // spelled 2.0 and -0.0. The expected output shows the entry's fields in a fixed order, the
    // unknown key dropped, and project and result sorted by key with their number spelling kept.
    Json item = Json::parse(R"({
        "unknown": {"kept": false},
        "project": {"b": 1, "a": {"d": [1, 2.5, -0.0], "c": {}, "e": []}},
        "outputDir": "/out/西湖", "imagePath": "/img/a.png", "title": "西湖 \"map\"\\\n",
        "createdAt": "2024-05-01 10:00:00", "id": "x1", "tilesWritten": 18446744073709551615,
        "minZoom": 3, "maxZoom": 255, "tileSize": 256, "format": "png",
        "pathTemplate": "{z}/{x}_{y}.png", "mapProvider": "amap", "previewHtml": "/out/index.html",
        "result": {"z": 2.0, "y": 1}
    })");
    auto r = call("add_cut_history", add_args(item), env);
    ASSERT_TRUE(r.ok) << r.body;

    // The file uses two-space indentation, while the reply is the same list in compact form.
    const std::string expected_file = R"([
  {
    "id": "x1",
    "createdAt": "2024-05-01 10:00:00",
    "title": "西湖 \"map\"\\\n",
    "imagePath": "/img/a.png",
    "outputDir": "/out/西湖",
    "previewHtml": "/out/index.html",
    "mapProvider": "amap",
    "tilesWritten": 18446744073709551615,
    "minZoom": 3,
    "maxZoom": 255,
    "tileSize": 256,
    "format": "png",
    "pathTemplate": "{z}/{x}_{y}.png",
    "project": {
      "a": {
        "c": {},
        "d": [
          1,
          2.5,
          -0.0
        ],
        "e": []
      },
      "b": 1
    },
    "result": {
      "y": 1,
      "z": 2.0
    }
  }
])";
    EXPECT_EQ(read_text(file), expected_file);
    EXPECT_EQ(r.body,
              R"([{"id":"x1","createdAt":"2024-05-01 10:00:00","title":"西湖 \"map\"\\\n","imagePath":"/img/a.png",)"
              R"("outputDir":"/out/西湖","previewHtml":"/out/index.html","mapProvider":"amap",)"
              R"("tilesWritten":18446744073709551615,"minZoom":3,"maxZoom":255,"tileSize":256,"format":"png",)"
              R"("pathTemplate":"{z}/{x}_{y}.png","project":{"a":{"c":{},"d":[1,2.5,-0.0],"e":[]},"b":1},)"
              R"("result":{"y":1,"z":2.0}}])");
    // What was written reads back as the same list.
    EXPECT_EQ(call("list_cut_history", "{}", env).body, r.body);
}

TEST_F(CutHistoryTest, DefaultsAndTheArrayForm) {
    // Array form up to `project`: the fields with defaults and `result` are filled in.
    auto r = call("add_cut_history", R"({"item": ["a", "t0", "title", "/i.png", "/o", "", "", 0, 0, 0, 0, "", "", [1]]})",
                  env);
    // The 14 values map by position onto the fields in declaration order, ending at project;
    // result, left out, comes back as null.
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body,
              R"([{"id":"a","createdAt":"t0","title":"title","imagePath":"/i.png","outputDir":"/o","previewHtml":"",)"
              R"("mapProvider":"","tilesWritten":0,"minZoom":0,"maxZoom":0,"tileSize":0,"format":"","pathTemplate":"",)"
              R"("project":[1],"result":null}])");
}

TEST_F(CutHistoryTest, BlankIdAndCreatedAtAreFilledIn) {
    // A filled id must be a lower-case version 4 UUID, and a filled time must be a local
    // "YYYY-MM-DD HH:MM:SS".
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::regex local_time("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
    struct Case {
        std::string id;
        std::string created_at;
        bool id_filled;
        bool time_filled;
    };
    // Only empty text or text made entirely of Unicode white space is replaced; anything else is
    // kept byte for byte.
    const Case cases[] = {
        {"", "", true, true},
        {" \t\n", "\u3000\u00a0", true, true},          // Unicode white space only
        {" a ", " 2020 ", false, false},                // kept exactly, untrimmed
        {"\u200b", "x", false, false},                  // a zero-width space is not white space
    };
    std::vector<std::string> fresh_ids;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Each case gets its own output folder, so no add replaces the one before it.
        Json item = entry(c.id, "/out/" + std::to_string(i));
        item["createdAt"] = c.created_at;
        auto r = call("add_cut_history", add_args(item), env);
        ASSERT_TRUE(r.ok) << r.body;
        // The newest entry is first in the reply.
        const Json first = Json::parse(r.body)[0];
        const std::string id = first["id"];
        const std::string created = first["createdAt"];
        if (c.id_filled) {
            EXPECT_TRUE(std::regex_match(id, uuid)) << id;
            fresh_ids.push_back(id);
        } else {
            EXPECT_EQ(id, c.id);
        }
        if (c.time_filled) {
            EXPECT_TRUE(std::regex_match(created, local_time)) << created;
        } else {
            EXPECT_EQ(created, c.created_at);
        }
    }
    // Exactly the two blank cases got fresh ids, and the two must differ.
    ASSERT_EQ(fresh_ids.size(), 2u);
    EXPECT_NE(fresh_ids[0], fresh_ids[1]);
}

TEST_F(CutHistoryTest, OneEntryPerOutputFolder) {
    fill(4);  // ids id0 (newest) .. id3
    // Same folder as the third entry: it goes, the new one is first, the list does not grow.
    auto r = call("add_cut_history", add_args(entry("new", "/out/2")), env);
    ASSERT_TRUE(r.ok) << r.body;
    // Before the add, the list is id0 /out/0, id1 /out/1, id2 /out/2, id3 /out/3. The new /out/2
    // drops id2 and goes first, leaving four entries.
    EXPECT_EQ(ids_of(r.body), (std::vector<std::string>{"new", "id0", "id1", "id3"}));

    // Folders are compared byte for byte: case, a trailing slash or blanks make another folder.
    for (const char* other : {"/OUT/1", "/out/1/", " /out/1"}) {
        // Each entry's id equals its folder, so the reply shows which entries stayed.
        r = call("add_cut_history", add_args(entry(other, other)), env);
        ASSERT_TRUE(r.ok);
    }
    EXPECT_EQ(ids_of(r.body), (std::vector<std::string>{" /out/1", "/out/1/", "/OUT/1", "new", "id0", "id1", "id3"}));

    // An entry that only shares an id stays.
    r = call("add_cut_history", add_args(entry("id0", "/elsewhere")), env);
    // Seven entries plus one gives eight, and two of them now share the id id0.
    EXPECT_EQ(ids_of(r.body).size(), 8u);

    // Removing by id removes every entry with it.
    r = call("remove_cut_history", R"({"id": "id0"})", env);
    // Both entries with id0 are gone; the others keep their order.
    EXPECT_EQ(ids_of(r.body), (std::vector<std::string>{" /out/1", "/out/1/", "/OUT/1", "new", "id1", "id3"}));
    // A write's reply equals what a later list reads.
    EXPECT_EQ(call("list_cut_history", "{}", env).body, r.body);
}

TEST_F(CutHistoryTest, AtMostFortyEntries) {
    fill(40);
    // A new folder pushes the oldest out.
    auto r = call("add_cut_history", add_args(entry("new", "/out/new")), env);
    // fill(40) makes id39 the oldest, so the new folder drops id39 and id38 becomes last.
    auto ids = ids_of(r.body);
    ASSERT_EQ(ids.size(), 40u);
    EXPECT_EQ(ids.front(), "new");
    EXPECT_EQ(ids.back(), "id38");

    // A folder already present replaces its entry and drops nothing else.
    r = call("add_cut_history", add_args(entry("again", "/out/20")), env);
    // Replacing /out/20 removes id20 and puts "again" first, so the count stays at 40 and id38 is
    // still last.
    ids = ids_of(r.body);
    ASSERT_EQ(ids.size(), 40u);
    EXPECT_EQ(ids.front(), "again");
    EXPECT_EQ(ids.back(), "id38");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "id20"), 0);
}

TEST_F(CutHistoryTest, ExtraKeysInTheFileAreReadAndNotWrittenBack) {
    std::filesystem::create_directories(folder);
    Json stored = Json::array({entry("old", "/o")});
    stored[0]["writtenByANewerVersion"] = {1, 2};
    // The stored entry carries a key the entry does not have.
    write_text(file, stored.dump());
    auto listed = call("list_cut_history", "{}", env);
    // The extra key does not stop the entry from being read.
    EXPECT_EQ(ids_of(listed.body), std::vector<std::string>{"old"});

    auto r = call("add_cut_history", add_args(entry("new", "/n")), env);
    EXPECT_EQ(ids_of(r.body), (std::vector<std::string>{"new", "old"}));
    EXPECT_EQ(read_text(file).find("writtenByANewerVersion"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(backup)) << "a readable file needs no backup";
}

TEST_F(CutHistoryTest, RepeatedKeysInsideFreeJsonKeepTheirLastValue) {
    // Only an entry's own keys must be unique; `project` and `result` are the page's JSON.
    const std::string cases[] = {
        R"([{"id":"a","createdAt":"c","title":"t","imagePath":"i","outputDir":"/a","project":{"a":1,"a":2}}])",
        R"([{"id":"a","createdAt":"c","title":"t","imagePath":"i","outputDir":"/a","project":{"a":2},)"
        R"("result":{"x":[{"a":0,"a":2}]}}])",
        R"([["a","c","t","i","/a","","",0,0,0,0,"","",{"a":1,"a":2}]])",
        R"([{"id":"a","createdAt":"c","title":"t","imagePath":"i","outputDir":"/a","project":{"a":2},)"
        R"("unknownKey":{"k":1,"k":2}}])",
    };
    std::filesystem::create_directories(folder);
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        // The backup is removed each round, so the absence check covers only this round's add.
        std::filesystem::remove(backup);
        write_text(file, text);
        auto listed = call("list_cut_history", "{}", env);
        ASSERT_TRUE(listed.ok) << listed.body;
        const Json entries = Json::parse(listed.body);
        ASSERT_EQ(entries.size(), 1u) << listed.body;
        // In every form, including inside an unknown key, the later of two repeated values is the
        // one kept.
        EXPECT_EQ(entries[0]["project"], Json::parse(R"({"a":2})"));

        auto r = call("add_cut_history", add_args(entry("new", "/n")), env);
        ASSERT_TRUE(r.ok) << r.body;
        EXPECT_EQ(ids_of(r.body), (std::vector<std::string>{"new", "a"}));
        EXPECT_FALSE(std::filesystem::exists(backup)) << "a readable file needs no backup";
    }
}

TEST_F(CutHistoryTest, UnreadableFileListsEmptyAndIsKeptAsBackup) {
    const std::string one = entry("a", "/a").dump();
    // 256 is refused for minZoom, while FileAndReplyHoldTheExactLayout accepts 255 for maxZoom; a
    // fractional tileSize is also refused.
    const std::string cases[] = {
        // null where a text belongs
        R"([{"id":"a","createdAt":"c","title":"t","imagePath":"i","outputDir":"/a","previewHtml":null,"project":null}])",
        // a key given twice at the entry's level
        R"([{"id":"a","id":"b","createdAt":"c","title":"t","imagePath":"i","outputDir":"/a","project":null}])",
        "[" + one + "] x",                                   // text after the array
        one,                                                 // not an array
        "[" + one + ",",                                     // cut short
        R"([["a","c","t","i","/a","","",0,0,0,0,"",""]])",  // array entry without `project`
        R"([["a","c","t","i","/a","","",0,0,0,0,"","",null,null,1]])",  // sixteen elements
        R"([{"id":"a","createdAt":"c","title":"t","imagePath":"i","outputDir":"/a","project":null,"minZoom":256}])",
        R"([{"id":"a","createdAt":"c","title":"t","imagePath":"i","outputDir":"/a","project":null,"tileSize":1.5}])",
        R"([{"id":"a","createdAt":"c","title":"t","imagePath":"i","outputDir":"/a"}])",  // no `project`
        "[\"\xff\"]",                                        // not UTF-8
        "",
    };
    std::filesystem::create_directories(folder);
    // An older backup already holds the plain .bak name, so the first set-aside copy goes to
    // .bak.2.
    write_text(backup, "an older backup");
    // Each unreadable file is set aside beside the earlier ones: ".bak" stays, then ".bak.2", ...
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string& text = cases[i];
        SCOPED_TRACE(text);
        write_text(file, text);
        auto listed = call("list_cut_history", "{}", env);
        EXPECT_TRUE(listed.ok);
        EXPECT_EQ(listed.body, "[]");
        EXPECT_EQ(read_text(file), text) << "listing must not touch the file";

        auto r = call("add_cut_history", add_args(entry("new", "/n")), env);
        ASSERT_TRUE(r.ok) << r.body;
        EXPECT_EQ(ids_of(r.body), std::vector<std::string>{"new"});
        // Case i lands at .bak.(i+2): case 0 at .bak.2, case 1 at .bak.3, because every lower name
        // is already taken.
        EXPECT_EQ(read_text(backup.string() + "." + std::to_string(i + 2)), text);
        EXPECT_EQ(ids_of(read_text(file)), std::vector<std::string>{"new"});
    }
    // The older backup is never overwritten.
    EXPECT_EQ(read_text(backup), "an older backup");
    // White space around a good array is fine.
    write_text(file, " \n[" + one + "]\t\n");
    // White space around a good array does not make the file unreadable.
    EXPECT_EQ(ids_of(call("list_cut_history", "{}", env).body), std::vector<std::string>{"a"});
}

TEST_F(CutHistoryTest, RemoveAlsoKeepsAnUnreadableFile) {
    std::filesystem::create_directories(folder);
    write_text(file, "{not json");
    // Removing is a write too, so the unreadable file is set aside before the empty list is
    // written.
    auto r = call("remove_cut_history", R"({"id": "x"})", env);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body, "[]");
    EXPECT_EQ(read_text(backup), "{not json");
    EXPECT_EQ(read_text(file), "[]");
}

TEST_F(CutHistoryTest, ASetAsideCopyNeverReplacesAnything) {
    // Names already taken by anything, a link to nowhere or a folder included, are passed over.
    std::filesystem::create_directories(folder);
    // A link to nowhere at .bak, a folder at .bak.2 and a file at .bak.3 take up three names. The
    // two unreadable files therefore land at .bak.4 and .bak.5.
    std::filesystem::create_symlink(folder / "nowhere", backup);
    std::filesystem::create_directory(backup.string() + ".2");
    write_text(backup.string() + ".3", "third");
    write_text(file, "{first");
    ASSERT_TRUE(call("remove_cut_history", R"({"id": "x"})", env).ok);
    write_text(file, "{second");
    ASSERT_TRUE(call("add_cut_history", add_args(entry("new", "/n")), env).ok);

    EXPECT_EQ(test::folder_listing(folder),
              ".lock\ncut_history.json\ncut_history.json.bak\ncut_history.json.bak.2\ncut_history.json.bak.3\n"
              "cut_history.json.bak.4\ncut_history.json.bak.5\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "nowhere")) << "a link is never followed";
    EXPECT_EQ(read_text(backup.string() + ".3"), "third");
    EXPECT_EQ(read_text(backup.string() + ".4"), "{first");
    EXPECT_EQ(read_text(backup.string() + ".5"), "{second");
    EXPECT_EQ(ids_of(read_text(file)), std::vector<std::string>{"new"});
}

// A project whose text is `bytes` long.
Json entry_of_size(const std::string& id, const std::string& output_dir, std::size_t bytes) {
    Json item = entry(id, output_dir);
    item["project"] = std::string(bytes, 'p');
    return item;
}

TEST_F(CutHistoryTest, AnAddThatWouldPassTheReadersCapIsRefused) {
    // The file's size with an entry whose project is the empty text, and so the longest project
    // that fills the file to the cap exactly.
    ASSERT_TRUE(call("add_cut_history", add_args(entry_of_size("big", "/big", 0)), env).ok);
    // A project of n 'p' characters adds exactly n bytes to the file, since the quotes are there
    // already and 'p' needs no escaping. So longest is the length that brings the file to the cap
    // exactly.
    const std::size_t longest = kCutHistoryMaxFileBytes - std::filesystem::file_size(file);

    // Exactly the cap: written, and read back whole.
    auto r = call("add_cut_history", add_args(entry_of_size("big", "/big", longest)), env);
    // Only the start of the reply is printed, since it holds the whole project.
    ASSERT_TRUE(r.ok) << r.body.substr(0, 200);
    EXPECT_EQ(std::filesystem::file_size(file), kCutHistoryMaxFileBytes);
    EXPECT_EQ(ids_of(call("list_cut_history", "{}", env).body), std::vector<std::string>{"big"});

    // One byte more: refused, the file as it was, and no backup made of it.
    const std::string before = read_text(file);
    // A project one byte longer would put the file one byte over the cap.
    r = call("add_cut_history", add_args(entry_of_size("big", "/big", longest + 1)), env);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "历史记录文件将超过 16 MiB 的上限，未保存：请先删除占用较大的记录");
    // The file is left as it was.
    EXPECT_TRUE(read_text(file) == before) << "the file changed";
    // A readable file is not set aside when the write is refused.
    EXPECT_FALSE(std::filesystem::exists(backup));

    // Removing the big entry makes room again.
    r = call("remove_cut_history", R"({"id": "big"})", env);
    // Removing the large entry brings the file back under the cap, so the next add fits.
    ASSERT_TRUE(r.ok) << r.body;
    r = call("add_cut_history", add_args(entry("small", "/small")), env);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(ids_of(r.body), std::vector<std::string>{"small"});
}

TEST_F(CutHistoryTest, AFileOverTheCapIsSetAsideWhole) {
    std::filesystem::create_directories(folder);
    // The project alone is cap-sized, so with the rest of the entry the file is over the cap and
    // reads as unreadable.
    const std::string over = "[" + entry_of_size("old", "/old", kCutHistoryMaxFileBytes).dump() + "]";
    write_text(file, over);
    EXPECT_EQ(call("list_cut_history", "{}", env).body, "[]");
    auto r = call("add_cut_history", add_args(entry("new", "/n")), env);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(ids_of(r.body), std::vector<std::string>{"new"});
    // The oversized file is set aside whole, byte for byte.
    EXPECT_TRUE(read_text(backup) == over) << "the set-aside copy differs";
}

TEST_F(CutHistoryTest, ArgumentErrorsTouchNothing) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    // Each bad argument is refused with the parser's reason after a prefix naming the argument and
    // the command.
    const Case cases[] = {
        {"remove_cut_history", R"({"id": 5})",
         "invalid args `id` for command `remove_cut_history`: invalid type: integer `5`, expected a string"},
        {"remove_cut_history", R"({"ID": "a"})",
         "invalid args `id` for command `remove_cut_history`: command remove_cut_history missing required key id"},
        {"add_cut_history", R"({})",
         "invalid args `item` for command `add_cut_history`: command add_cut_history missing required key item"},
        {"add_cut_history", R"({"item": {"id": "a", "createdAt": "", "title": "", "imagePath": "", "outputDir": ""}})",
         "invalid args `item` for command `add_cut_history`: missing field `project`"},
        {"add_cut_history", R"({"item": {"title": 1, "id": null, "project": null}})",
         "invalid args `item` for command `add_cut_history`: invalid type: null, expected a string"},
        {"add_cut_history", R"({"item": ["a", "c", "t", "i", "/o"]})",
         "invalid args `item` for command `add_cut_history`: invalid length 13, expected struct CutHistoryItem with 15 elements"},
        {"add_cut_history", R"({"item": ["a", "c", "t", "i", "/o", "", "", 0, 0, 0, 0, "", "", null, null, 0]})",
         "invalid args `item` for command `add_cut_history`: invalid length 16, expected fewer elements in array"},
        {"add_cut_history", R"({"item": 3})",
         "invalid args `item` for command `add_cut_history`: invalid type: integer `3`, expected struct CutHistoryItem"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args, env);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.body, c.error);
    }
    // No argument error creates the data folder.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(CutHistoryTest, NoHomeFolderFailsWithUnknownPath) {
    CommandEnv homeless = test::env_without_home();
    for (auto [command, args] : {std::pair{"list_cut_history", "{}"}, std::pair{"remove_cut_history", R"({"id":"a"})"},
                                 std::pair{"add_cut_history", ""}}) {
        // An empty args string stands for the add case, whose arguments are built from an entry.
        const std::string a = *args ? std::string(args) : add_args(entry("a", "/a"));
        auto r = call(command, a, homeless);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.body, "unknown path");
    }
}

TEST_F(CutHistoryTest, WriteFailureGivesTheSystemTextAndKeepsTheList) {
    fill(2);
    const std::string before = read_text(file);
    // A folder where the file's temporary sibling would go cannot be written when the data
    // folder's path runs through a regular file.
    CommandEnv broken = env_with_folder(file / "sub");
    auto r = call("add_cut_history", add_args(entry("x", "/x")), broken);
    EXPECT_FALSE(r.ok);
    // The reply is the system's own error text.
    EXPECT_EQ(r.body, "Not a directory");
    // The list under the good folder keeps its two entries.
    EXPECT_EQ(read_text(file), before);
}

}  // namespace
}  // namespace quorvelin
