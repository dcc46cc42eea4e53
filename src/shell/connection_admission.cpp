#include "shell/connection_admission.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace quorvelin {

namespace {

// Connections shut down and still closing may briefly exceed the limit by this.
constexpr std::size_t kClosingSlack = 32;

}  // namespace

ConnectionAdmission::ConnectionAdmission(AdmissionLimits limits, ServerClock clock)
    : limits_(limits), clock_(std::move(clock)) {}

bool ConnectionAdmission::admit(int fd) {
    const SteadyTime now = clock_();
    std::lock_guard lock(mutex_);
    if (entries_.size() - closing_ >= limits_.max_connections) {
        // A stranger gives up its place, judged by what it has shown and how long it has held
        // its place, never by how recently it was answered: a client that fetches public files
        // in a quick loop would otherwise always look fresh, and the page's new connection,
        // not yet past its head, would be the one to go. Strangers that have only fetched
        // public files go first, being sent a reply or not; then those that have sent no whole
        // head yet; each time the one taken on longest ago.
        auto chosen = entries_.end();
        const auto goes_before = [](const Entry& e, const Entry& other) {
            if (e.shown != other.shown) return e.shown;
            return e.admitted < other.admitted;
        };
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            const Entry& e = it->second;
            if (e.trusted || e.closing) continue;
            if (chosen == entries_.end() || goes_before(e, chosen->second)) chosen = it;
        }
        if (chosen == entries_.end()) return false;
        shut_locked(chosen->first, chosen->second);
    }
    if (entries_.size() >= limits_.max_connections + kClosingSlack) return false;
    Entry entry;
    entry.admitted = now;
    entry.deadline = now + limits_.head_timeout;
    entries_.emplace(fd, entry);
    return true;
}

template <typename Change>
void ConnectionAdmission::change(int fd, Change&& apply) {
    const SteadyTime now = clock_();
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(fd); it != entries_.end()) apply(it->second, now);
}

void ConnectionAdmission::await_head(int fd) {
    change(fd, [this](Entry& e, SteadyTime now) {
        e.deadline = now + (e.trusted ? limits_.idle_timeout : limits_.head_timeout);
        e.sending = false;
    });
}

void ConnectionAdmission::read_body(int fd, bool trusted) {
    change(fd, [this, trusted](Entry& e, SteadyTime now) {
        e.trusted = e.trusted || trusted;
        e.shown = true;
        e.deadline = now + limits_.idle_timeout;
        e.sending = false;
    });
}

void ConnectionAdmission::work(int fd) {
    change(fd, [](Entry& e, SteadyTime) {
        e.deadline = SteadyTime::max();
        e.sending = false;
    });
}

void ConnectionAdmission::begin_send(int fd) {
    change(fd, [this](Entry& e, SteadyTime now) {
        e.deadline = now + limits_.send_timeout;
        e.sending = true;
    });
}

void ConnectionAdmission::end_send(int fd) { work(fd); }

void ConnectionAdmission::close(int fd) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(fd); it != entries_.end()) {
        if (it->second.closing) --closing_;
        entries_.erase(it);
    }
    // Closed under the lock: no sweep can reach a number the system has already handed out
    // again.
    ::close(fd);
}

std::size_t ConnectionAdmission::sweep() {
    const SteadyTime now = clock_();
    std::lock_guard lock(mutex_);
    std::size_t swept = 0;
    for (auto& [fd, entry] : entries_) {
        if (entry.closing || now < entry.deadline) continue;
        if (entry.sending) {
            // Reset on close rather than leave the system holding bytes nobody reads.
            linger drop{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
        }
        shut_locked(fd, entry);
        ++swept;
    }
    return swept;
}

void ConnectionAdmission::shut_all() {
    std::lock_guard lock(mutex_);
    for (const auto& [fd, entry] : entries_) ::shutdown(fd, SHUT_RDWR);
}

void ConnectionAdmission::shut_locked(int fd, Entry& entry) {
    ::shutdown(fd, SHUT_RDWR);
    entry.closing = true;
    ++closing_;
}

}  // namespace quorvelin
