#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "fixtures/special_files.h"
#include "fixtures/temp_folder.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

TEST(AppendWholeFile, AddsTheFileToWhatIsThereOrLeavesItAsItWas) {
    TempFolder dir;
    std::ofstream(dir.path() / "a", std::ios::binary) << std::string(100000, 'a');
    std::ofstream(dir.path() / "empty", std::ios::binary);
    std::ofstream(dir.path() / "big", std::ios::binary) << std::string(3 << 20, 'b');
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");

    struct Case {
        const char* name;
        std::uint64_t max_bytes;
        const char* expected;  // failure text, or nullptr
        std::size_t added;
    };
    const Case cases[] = {
        {"a", kMaxReadFileBytes, nullptr, 100000},
        {"empty", kMaxReadFileBytes, nullptr, 0},
        {"big", 2 << 20, "the file is larger than 2 MiB", 0},
        {"fifo", kMaxReadFileBytes, "not a regular file", 0},  // refused at once, never waited on
        {"folder", kMaxReadFileBytes, "Is a directory", 0},
        {"missing", kMaxReadFileBytes, "No such file or directory", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer = "head:";
        const Status read = append_whole_file(dir.path() / c.name, buffer, c.max_bytes);
        if (c.expected == nullptr) {
            ASSERT_TRUE(read) << read.error();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.expected);
        }
        EXPECT_EQ(buffer.size(), 5 + c.added);
        EXPECT_EQ(buffer.substr(0, 5), "head:");
        EXPECT_EQ(buffer.find_first_not_of('a', 5), std::string::npos);
    }

    auto whole = read_whole_file(dir.path() / "a");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, std::string(100000, 'a'));
}

// Names in `folder`, sorted, one per line.
std::string listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes to `kind` made at "special", directly and through a link: refused by the kind, and
// the entry stays as it was, never opened (a FIFO without a reader would block).
void expect_refused_and_kept(test::SpecialKind kind) {
    using test::SpecialKind;
    for (const bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "through a link" : "directly");
        TempFolder dir;
        const fs::path special = dir.path() / "special";
        ASSERT_TRUE(test::make_special_entry(special, kind));
        if (kind == SpecialKind::folder) std::ofstream(special / "inner") << "kept";
        const fs::path target = through_link ? dir.path() / "link" : special;
        if (through_link) fs::create_symlink("special", target);
        const std::string before = listing(dir.path());

        const Status written = write_file_atomically(target, "new content");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "目标已存在且不是普通文件（" + std::string(test::special_kind_text(kind)) +
                                       "），未写入：" + target.string());
        EXPECT_EQ(test::entry_type(special), test::special_kind_type(kind));
        if (through_link) {
            EXPECT_EQ(test::entry_type(target), static_cast<mode_t>(S_IFLNK));
        }
        EXPECT_EQ(listing(dir.path()), before);  // no new file left beside it
        if (kind == SpecialKind::folder) {
            EXPECT_EQ(read_text(special / "inner"), "kept");
        }
    }
}

// Only a regular file is replaced.
TEST(WriteFileAtomically, RefusesAFifoASocketAndAFolder) {
    using test::SpecialKind;
    for (const SpecialKind kind : {SpecialKind::fifo, SpecialKind::socket, SpecialKind::folder}) {
        SCOPED_TRACE(std::string(test::special_kind_text(kind)));
        expect_refused_and_kept(kind);
    }
}

TEST(WriteFileAtomically, RefusesADevice) {
    TempFolder probe;
    if (!test::make_special_entry(probe.path() / "device", test::SpecialKind::char_device)) {
        GTEST_SKIP() << "no device node can be made here (needs root)";
    }
    expect_refused_and_kept(test::SpecialKind::char_device);
}

// A regular file, one reached through a link and a new file are written as before.
TEST(WriteFileAtomically, WritesARegularFileALinkedOneAndANewOne) {
    TempFolder dir;
    std::ofstream(dir.path() / "old") << "old content";
    std::ofstream(dir.path() / "real") << "old content";
    fs::create_symlink("real", dir.path() / "link");
    for (const char* name : {"old", "link", "new"}) {
        SCOPED_TRACE(name);
        const Status written = write_file_atomically(dir.path() / name, "new content");
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(read_text(dir.path() / name), "new content");
    }
    EXPECT_EQ(test::entry_type(dir.path() / "link"), S_IFLNK);
    EXPECT_EQ(read_text(dir.path() / "real"), "new content");
    EXPECT_EQ(listing(dir.path()), "link\nnew\nold\nreal\n");
}

// What writes killed midway leave is removed by its exact name form, for the file named only:
// look-alike names, other files' leftovers, a folder of the name and a link of the name (with
// what it points at) all stay.
TEST(RemoveLeftoverTempFiles, RemovesOnlyRegularFilesOfTheExactForm) {
    TempFolder dir;
    const fs::path folder = dir.path() / "data";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(folder);
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere / "precious") << "kept";
    const auto make = [&](const std::string& name) { std::ofstream(folder / name) << std::string(1000, 'x'); };

    const std::vector<std::string> gone = {".h.json.tmp-abcd1234", ".h.json.tmp-00000000", ".h.json.tmp-zzzzzzzz"};
    const std::vector<std::string> kept_files = {
        "h.json",                   // the file itself
        ".h.json.tmp-abcd123",      // seven characters
        ".h.json.tmp-abcd12345",    // nine
        ".h.json.tmp-ABCD1234",     // upper case
        ".h.json.tmp-abcd-123",     // a character outside the alphabet
        ".h.json.tmp-abcd123\n",
        "h.json.tmp-abcd1234",      // without the leading "."
        ".h.json.tmp_abcd1234",
        ".h.jsonx.tmp-abcd1234",    // another file's leftover
        ".g.json.tmp-abcd1234",
        "..h.json.tmp-abcd1234",
        ".lock",
    };
    for (const auto& name : gone) make(name);
    for (const auto& name : kept_files) make(name);
    fs::create_directory(folder / ".h.json.tmp-folder00");
    std::ofstream(folder / ".h.json.tmp-folder00" / "inner") << "kept";
    fs::create_symlink(elsewhere / "precious", folder / ".h.json.tmp-link0000");
    fs::create_symlink(elsewhere, folder / ".h.json.tmp-link0001");

    remove_leftover_temp_files(folder / "h.json");

    std::vector<std::string> expected = kept_files;
    expected.insert(expected.end(), {".h.json.tmp-folder00", ".h.json.tmp-link0000", ".h.json.tmp-link0001"});
    std::sort(expected.begin(), expected.end());
    std::string expected_listing;
    for (const auto& name : expected) expected_listing += name + "\n";
    EXPECT_EQ(listing(folder), expected_listing);
    EXPECT_EQ(read_text(folder / ".h.json.tmp-folder00" / "inner"), "kept");
    EXPECT_EQ(read_text(elsewhere / "precious"), "kept");
    EXPECT_EQ(listing(elsewhere), "precious\n");

    // A missing folder is no failure.
    remove_leftover_temp_files(dir.path() / "missing" / "h.json");
}

}  // namespace
}  // namespace quorvelin
