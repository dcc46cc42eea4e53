// Which connections the browser mode keeps, and when each one's time is up, on a clock the test
// moves. The connections are local socket pairs: the test holds the far end of each.

#include "shell/connection_admission.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "shell/manual_clock.h"

namespace quorvelin {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One connection: the end the admission is given (and closes), and the end the test keeps.
struct Pair {
    int server = -1;
    int peer = -1;
};

class ConnectionAdmissionTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (int fd : peers_) ::close(fd);
    }

    Pair socket_pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peers_.push_back(fds[1]);
        return Pair{fds[0], fds[1]};
    }
    // Admits a new connection; false when refused (its server end is then closed here).
    bool admit(ConnectionAdmission& admission, Pair& pair) {
        pair = socket_pair();
        if (admission.admit(pair.server)) return true;
        ::close(pair.server);
        return false;
    }
    // Whether the admission has shut the connection down: its far end sees the end.
    static bool shut(const Pair& pair) {
        char byte;
        const ssize_t n = ::recv(pair.peer, &byte, 1, MSG_DONTWAIT);
        EXPECT_TRUE(n == 0 || (n < 0 && errno == EAGAIN)) << "unexpected bytes or error";
        return n == 0;
    }
    // Takes `newcomer` on at the limit: `displaced` must make room for it, and only it.
    void admit_in_place_of(ConnectionAdmission& admission, Pair& newcomer, const Pair& displaced,
                           std::initializer_list<const Pair*> kept) {
        ASSERT_TRUE(admit(admission, newcomer));
        EXPECT_TRUE(shut(displaced));
        for (const Pair* p : kept) EXPECT_FALSE(shut(*p));
        admission.close(displaced.server);
    }
    // The connection carried the token and is busy with its request.
    static void trust(ConnectionAdmission& admission, const Pair& pair) {
        admission.read_body(pair.server, true);
        admission.work(pair.server);
    }
    static bool reset_on_close(const Pair& pair) {
        linger value{};
        socklen_t length = sizeof value;
        ::getsockopt(pair.server, SOL_SOCKET, SO_LINGER, &value, &length);
        return value.l_onoff == 1 && value.l_linger == 0;
    }

    test::ManualClock clock_;
    AdmissionLimits limits_{3, seconds(5), seconds(10), seconds(60)};
    std::vector<int> peers_;
};

TEST_F(ConnectionAdmissionTest, AtTheLimitTheLongestWaitingStrangerMakesRoom) {
    ConnectionAdmission admission(limits_, clock_.reader());
    Pair a, b, c;
    ASSERT_TRUE(admit(admission, a));
    clock_.advance(milliseconds(1));
    ASSERT_TRUE(admit(admission, b));
    clock_.advance(milliseconds(1));
    ASSERT_TRUE(admit(admission, c));
    clock_.advance(milliseconds(1));
    // `a` finished a request and waits for its next head: its wait starts again, so `b` has
    // now waited longest.
    admission.await_head(a.server);
    clock_.advance(milliseconds(1));

    Pair d;
    admit_in_place_of(admission, d, b, {&a, &c});

    // The token holder's connections are never displaced: `c`, the one stranger left, is.
    trust(admission, a);
    trust(admission, d);
    Pair e;
    admit_in_place_of(admission, e, c, {&a, &d});

    // Every place held by the page: the new connection is refused and nothing is shut.
    trust(admission, e);
    Pair f;
    EXPECT_FALSE(admit(admission, f));
    EXPECT_FALSE(shut(a));
    EXPECT_FALSE(shut(d));
    EXPECT_FALSE(shut(e));

    // A connection shut for its time no longer holds a place.
    for (const Pair* p : {&a, &d, &e}) admission.await_head(p->server);
    clock_.advance(seconds(60));
    EXPECT_EQ(admission.sweep(), 3u);
    Pair g;
    EXPECT_TRUE(admit(admission, g));
    for (const Pair* p : {&a, &d, &e, &g}) admission.close(p->server);
}

// Each stage of a connection has its own time, counted from the stage's start; a connection
// that is busy with a request has none.
TEST_F(ConnectionAdmissionTest, EachStageEndsWhenItsTimeIsUp) {
    struct Case {
        std::string name;
        std::function<void(ConnectionAdmission&, int fd)> stage;
        milliseconds limit;  // zero: no limit
        bool reset;
    };
    const Case cases[] = {
        // Its time began when it was taken on, 3 s before.
        {"new connection", [](ConnectionAdmission&, int) {}, seconds(2), false},
        {"stranger's next head", [](ConnectionAdmission& a, int fd) { a.await_head(fd); }, seconds(5), false},
        {"token holder's next head",
         [](ConnectionAdmission& a, int fd) {
             a.read_body(fd, true);
             a.await_head(fd);
         },
         seconds(60), false},
        {"body", [](ConnectionAdmission& a, int fd) { a.read_body(fd, false); }, seconds(60), false},
        {"reply being sent", [](ConnectionAdmission& a, int fd) { a.begin_send(fd); }, seconds(10), true},
        {"reply sent",
         [](ConnectionAdmission& a, int fd) {
             a.begin_send(fd);
             a.end_send(fd);
         },
         milliseconds(0), false},
        {"working", [](ConnectionAdmission& a, int fd) { a.work(fd); }, milliseconds(0), false},
    };
    for (const auto& c : cases) {
        ConnectionAdmission admission(limits_, clock_.reader());
        Pair pair;
        ASSERT_TRUE(admit(admission, pair)) << c.name;
        // Time spent before the stage does not count against it.
        clock_.advance(seconds(3));
        c.stage(admission, pair.server);
        if (c.limit.count() == 0) {
            clock_.advance(seconds(24 * 3600));
            EXPECT_EQ(admission.sweep(), 0u) << c.name;
            EXPECT_FALSE(shut(pair)) << c.name;
        } else {
            clock_.advance(c.limit - milliseconds(1));
            EXPECT_EQ(admission.sweep(), 0u) << c.name;
            EXPECT_FALSE(shut(pair)) << c.name;
            clock_.advance(milliseconds(1));
            EXPECT_EQ(admission.sweep(), 1u) << c.name;
            EXPECT_TRUE(shut(pair)) << c.name;
            EXPECT_EQ(reset_on_close(pair), c.reset) << c.name;
            EXPECT_EQ(admission.sweep(), 0u) << c.name << ": shut twice";
        }
        admission.close(pair.server);
    }
}

TEST_F(ConnectionAdmissionTest, StoppingShutsEveryConnection) {
    ConnectionAdmission admission(limits_, clock_.reader());
    Pair stranger, page;
    ASSERT_TRUE(admit(admission, stranger));
    ASSERT_TRUE(admit(admission, page));
    trust(admission, page);
    admission.shut_all();
    EXPECT_TRUE(shut(stranger));
    EXPECT_TRUE(shut(page));
    admission.close(stranger.server);
    admission.close(page.server);
}

}  // namespace
}  // namespace quorvelin
