#pragma once
// The current time as Unix time.

#include <chrono>
#include <cstdint>

namespace quorvelin {

// The current time in whole seconds since 1970-01-01 00:00 UTC; 0 when the clock reads earlier.
inline std::uint64_t unix_now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace quorvelin
