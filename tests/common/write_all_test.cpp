/*
 * Checks that write_all puts every byte of a string on a descriptor and turns a failing write into
 * the system's error text. It covers empty, small and multi-megabyte writes to a file, a file size
 * limit that cuts a write short, and a pipe whose reader is gone.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "common/write_all.h"
#include "fixtures/child_process.h"
#include "fixtures/temp_folder.h"

namespace quorvelin {
namespace {

using test::TempFolder;

// Binary mode, so the NUL byte in the second case comes back unchanged.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WriteAll, EveryByteReachesTheFile) {
    TempFolder dir;
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"nothing", ""},
        {"a few bytes", std::string("a\0b\n", 4)},
        {"several megabytes", std::string(5 << 20, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / "out";
        // The same path serves every case, so O_TRUNC starts each one from an empty file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // The descriptor is closed before the result is checked, so a failed ASSERT does not leak
        // it.
        const Status written = write_all(fd, c.bytes);
        ::close(fd);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(read_file(path), c.bytes);
    }
}

TEST(WriteAll, AFailureAfterAShortWriteIsTheSystemsText) {
    TempFolder dir;
    const auto path = dir.path() / "limited";
    // With a file size limit of 4 KiB, the first write is cut short at the limit and the next
    // one fails.
    const std::string text = test::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit and the ignored SIGXFSZ stay inside the child process. Ignoring the signal
        // makes the write past 4096 bytes fail with an error instead of ending the child.
        rlimit limit{4096, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const Status written = write_all(fd, std::string(10000, 'z'));
        ::close(fd);
        // A marker text, so an unexpected success still gives a string to compare.
        return written ? std::string("<written>") : written.error();
    });
    EXPECT_EQ(text, "File too large");
    EXPECT_EQ(read_file(path), std::string(4096, 'z'));  // what was written before stays
}

TEST(WriteAll, AClosedReaderFailsTheWrite) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // Without ignoring SIGPIPE, writing to the pipe would end the test process instead of failing
    // the write. The old handler is put back afterwards.
    const auto old = ::signal(SIGPIPE, SIG_IGN);
    const Status written = write_all(fds[1], "lost");
    ::signal(SIGPIPE, old);
    ::close(fds[1]);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Broken pipe");
}

}  // namespace
}  // namespace quorvelin
