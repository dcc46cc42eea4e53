#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

#include "common/unique_fd.h"

namespace quorvelin {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int new_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceOnEveryPathOut) {
    const int a = new_descriptor();
    {
        UniqueFd held(a);
        EXPECT_TRUE(held.valid());
        EXPECT_EQ(held.get(), a);
    }
    EXPECT_FALSE(is_open(a));

    // Moved: only the new owner closes, once.
    const int b = new_descriptor();
    UniqueFd first(b);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_TRUE(is_open(b));
    const int c = new_descriptor();
    UniqueFd third(c);
    third = std::move(second);  // c is closed, b now held by `third`
    EXPECT_FALSE(is_open(c));
    EXPECT_TRUE(is_open(b));
    third.reset();
    EXPECT_FALSE(is_open(b));

    // Released: no longer closed by the holder.
    const int d = new_descriptor();
    {
        UniqueFd held(d);
        EXPECT_EQ(held.release(), d);
    }
    EXPECT_TRUE(is_open(d));
    ::close(d);
}

TEST(UniqueFd, CloseReportsTheSystemsFailure) {
    UniqueFd none;
    EXPECT_TRUE(none.close());

    const int fd = new_descriptor();
    UniqueFd held(fd);
    ASSERT_TRUE(held.close());
    EXPECT_FALSE(held.valid());
    EXPECT_FALSE(is_open(fd));

    // A descriptor closed behind the holder's back: close itself fails, and says why.
    const int gone = new_descriptor();
    ::close(gone);
    UniqueFd stale(gone);
    const Status closed = stale.close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Bad file descriptor");
}

}  // namespace
}  // namespace quorvelin
