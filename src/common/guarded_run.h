#pragma once

#include <cstdio>
#include <exception>
#include <functional>

namespace quorvelin {

// Runs `work` on a loop that must outlive it (a worker thread, the browser mode's main queue):
// an exception it lets out is written to the standard error as "<what> ended with an
// exception: …" and goes no further, so it ends only that piece of work.
inline void run_guarded(const std::function<void()>& work, const char* what) {
    try {
        work();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s ended with an exception: %s\n", what, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s ended with an exception of unknown type\n", what);
    }
}

}  // namespace quorvelin
