#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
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

}  // namespace
}  // namespace quorvelin
