#pragma once
// Which connections the loopback server keeps, and how long each may keep it waiting.
//
// Every time limit of the browser mode lives here, measured by one clock and enforced by
// sweep(): a connection whose time is up is shut down (and reset, when it was being sent a
// reply it did not take in); its own thread, woken by that, ends it and closes it here.
// Connections that never carried the launch token ("strangers") are short-lived, so that no
// process on the machine can hold the server's connections away from the page.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

namespace quorvelin {

using SteadyTime = std::chrono::steady_clock::time_point;
// Where the server reads the time.
using ServerClock = std::function<SteadyTime()>;

struct AdmissionLimits {
    // Open connections at most. At the limit a new connection first takes the place of a
    // stranger: of one that has only fetched the page's public files, else of one that has not
    // yet sent a whole request head; of those, the one taken on longest ago. Connections that
    // carried the token keep their places; when they hold every place, it is refused.
    std::size_t max_connections = 64;
    // A stranger must send each whole request head within this time of starting to wait for
    // it, however it spreads its bytes.
    std::chrono::milliseconds head_timeout{5000};
    // Every connection must take each reply (each write of an event stream) within this time
    // of its start; one that does not is reset.
    std::chrono::milliseconds send_timeout{10000};
    // A connection that carried the token may wait this long for its next request head; a
    // request's body must arrive within it too.
    std::chrono::milliseconds idle_timeout{60000};
};

class ConnectionAdmission {
public:
    ConnectionAdmission(AdmissionLimits limits, ServerClock clock);
    ConnectionAdmission(const ConnectionAdmission&) = delete;
    ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

    // Takes the new connection `fd` on, after displacing a stranger (AdmissionLimits) when
    // the limit is reached; false when every place is held by the page's own connections
    // (`fd` is then not taken on and stays the caller's). A connection taken on starts waiting
    // for its first request head at once.
    bool admit(int fd);

    // The stages of a connection taken on, told by its own thread.
    // It waits for its next request head (the clock of a stranger starts again).
    void await_head(int fd);
    // Its head was accepted and its body follows; `trusted`: the request carried the token.
    // A stranger has now shown what it wants: one of the public files.
    void read_body(int fd, bool trusted);
    // It is busy with a request (a command running, an event stream waiting for events):
    // no time limit.
    void work(int fd);
    // A reply (or one write of an event stream) begins, and ends.
    void begin_send(int fd);
    void end_send(int fd);

    // Forgets `fd` and closes it.
    void close(int fd);

    // Shuts down every connection whose time is up by the clock; returns how many.
    std::size_t sweep();
    // Shuts down every connection (the server stops); their threads close them.
    void shut_all();

private:
    struct Entry {
        bool trusted = false;  // has carried the token
        bool closing = false;  // shut down; its thread is ending it
        bool shown = false;    // has sent a whole request head that was accepted
        SteadyTime admitted;   // when it was taken on: how long it has held its place
        // When its current stage must have ended; none while it works.
        SteadyTime deadline = SteadyTime::max();
        bool sending = false;  // its time runs out while it is being sent to: reset it
    };
    // Under the lock: shuts `entry` down, to be closed by its own thread.
    void shut_locked(int fd, Entry& entry);
    template <typename Change>
    void change(int fd, Change&& apply);

    const AdmissionLimits limits_;
    const ServerClock clock_;
    std::mutex mutex_;
    std::map<int, Entry> entries_;
    std::size_t closing_ = 0;
};

}  // namespace quorvelin
