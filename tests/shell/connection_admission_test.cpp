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

// One request of a stranger for a public file: its head accepted, its reply sent and taken,
// and it waits for its next head.
void fetch_public_file(ConnectionAdmission& admission, int fd) {
    admission.read_body(fd, false);
    admission.work(fd);
    admission.begin_send(fd);
    admission.end_send(fd);
    admission.await_head(fd);
}

// At the limit a stranger makes room, judged by what it has shown and how long it has held its
// place, never by how recently it was answered.
TEST_F(ConnectionAdmissionTest, AtTheLimitAStrangerMakesRoomByWhatItShowedAndItsAge) {
    ConnectionAdmission admission(limits_, clock_.reader());
    Pair a, b, c;
    ASSERT_TRUE(admit(admission, a));
    clock_.advance(milliseconds(1));
    ASSERT_TRUE(admit(admission, b));
    clock_.advance(milliseconds(1));
    ASSERT_TRUE(admit(admission, c));
    clock_.advance(milliseconds(1));
    // `c` fetches a public file and is still being sent it; `a` has just been answered and
    // waits for its next head; `b` has sent no whole head yet.
    admission.read_body(c.server, false);
    admission.begin_send(c.server);
    clock_.advance(milliseconds(1));
    fetch_public_file(admission, a.server);
    clock_.advance(milliseconds(1));

    // Of the two that fetched public files, `a` has held its place longest, however recently
    // it was answered.
    Pair d;
    admit_in_place_of(admission, d, a, {&b, &c});
    // One that fetched public files goes before one that has not yet sent its head.
    Pair e;
    admit_in_place_of(admission, e, c, {&b, &d});
    // Among those that have sent no head, the one taken on longest ago.
    Pair f;
    admit_in_place_of(admission, f, b, {&d, &e});

    // The token holder's connections are never displaced: `f`, the one stranger left, is.
    trust(admission, d);
    trust(admission, e);
    Pair g;
    admit_in_place_of(admission, g, f, {&d, &e});

    // Every place held by the page: the new connection is refused and nothing is shut.
    trust(admission, g);
    Pair h;
    EXPECT_FALSE(admit(admission, h));
    EXPECT_FALSE(shut(d));
    EXPECT_FALSE(shut(e));
    EXPECT_FALSE(shut(g));

    // A connection shut for its time no longer holds a place.
    for (const Pair* p : {&d, &e, &g}) admission.await_head(p->server);
    clock_.advance(seconds(60));
    EXPECT_EQ(admission.sweep(), 3u);
    Pair i;
    EXPECT_TRUE(admit(admission, i));
    for (const Pair* p : {&d, &e, &g, &i}) admission.close(p->server);
}

// More strangers than places, each looping over a public file on a kept-alive connection and
// coming back at once when it is displaced: the page's new connection keeps its place until
// its head arrives, while they take each other's.
TEST_F(ConnectionAdmissionTest, StrangersLoopingOverPublicFilesNeverDisplaceThePagesNewConnection) {
    constexpr std::size_t kPlaces = 4;
    ConnectionAdmission admission(AdmissionLimits{kPlaces, seconds(5), seconds(10), seconds(60)}, clock_.reader());
    std::vector<Pair> loopers(kPlaces - 1);
    for (Pair& looper : loopers) {
        ASSERT_TRUE(admit(admission, looper));
        fetch_public_file(admission, looper.server);
        clock_.advance(milliseconds(1));
    }
    Pair page;
    ASSERT_TRUE(admit(admission, page));
    for (int round = 0; round < 3 * static_cast<int>(kPlaces); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        clock_.advance(milliseconds(1));
        for (const Pair& looper : loopers) fetch_public_file(admission, looper.server);
        clock_.advance(milliseconds(1));
        // One more stranger comes (or one displaced comes back).
        Pair newcomer;
        ASSERT_TRUE(admit(admission, newcomer));
        EXPECT_FALSE(shut(page));
        std::size_t displaced = 0;
        for (Pair& looper : loopers) {
            if (!shut(looper)) continue;
            ++displaced;
            admission.close(looper.server);
            looper = newcomer;
            fetch_public_file(admission, looper.server);
        }
        EXPECT_EQ(displaced, 1u);
    }
    // Its head arrives, with the token: the call goes on.
    admission.read_body(page.server, true);
    admission.work(page.server);
    EXPECT_FALSE(shut(page));
    for (const Pair& looper : loopers) admission.close(looper.server);
    admission.close(page.server);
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
