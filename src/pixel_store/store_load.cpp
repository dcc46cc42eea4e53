#include "pixel_store/store_load.h"

#include <algorithm>

namespace quorvelin {

// The decoding thread ends before the members go, the spill file it writes among them.
PixelStoreLoad::~PixelStoreLoad() { join(); }

void PixelStoreLoad::publish(std::uint32_t n) {
    rows.store(n, std::memory_order_release);
    // A reader between its check and its wait holds the mutex: taking it here means the
    // notification cannot fall in between.
    { std::lock_guard lock(mutex); }
    changed.notify_all();
}

void PixelStoreLoad::end(std::string failure) {
    std::lock_guard lock(mutex);
    error = std::move(failure);
    ended = true;
    changed.notify_all();
}

void PixelStoreLoad::join() {
    std::lock_guard lock(join_mutex);
    if (thread.joinable()) thread.join();
}

void PixelStoreLoad::request_stop() {
    std::lock_guard lock(mutex);
    stop.store(true, std::memory_order_relaxed);
    room.notify_all();
}

void PixelStoreLoad::give_back(std::uint32_t y_end) {
    std::lock_guard lock(mutex);
    if (y_end <= given_back.load(std::memory_order_relaxed)) return;
    given_back.store(y_end, std::memory_order_release);
    room.notify_all();
}

void PixelStoreLoad::want(std::uint32_t y_end) {
    std::lock_guard lock(mutex);
    if (y_end <= wanted) return;
    wanted = y_end;
    room.notify_all();
}

void PixelStoreLoad::unpace() {
    std::lock_guard lock(mutex);
    window = 0;
    room.notify_all();
}

namespace {

// Under the load's mutex: given_back + window (saturated), UINT32_MAX when unpaced.
std::uint32_t window_end(const PixelStoreLoad& load) {
    if (load.window == 0) return UINT32_MAX;
    const std::uint64_t end = std::uint64_t{load.given_back.load(std::memory_order_relaxed)} + load.window;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, UINT32_MAX));
}

}  // namespace

bool PixelStoreLoad::wait_for_room(std::uint32_t r, bool& within) {
    std::unique_lock lock(mutex);
    room.wait(lock, [&] { return stop.load(std::memory_order_relaxed) || r < window_end(*this) || r < wanted; });
    within = r < window_end(*this);
    return !stop.load(std::memory_order_relaxed);
}

std::uint32_t PixelStoreLoad::decode_limit() {
    std::lock_guard lock(mutex);
    return std::max(window_end(*this), wanted);
}

}  // namespace quorvelin
