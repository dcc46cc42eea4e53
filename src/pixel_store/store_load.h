#pragma once
// What a store being loaded shares with its decoding thread: the rows ready, the outcome, and
// the pace. A paced decoder runs at most a window of rows ahead of the rows its reader still
// needs; it goes further only for the rows a reader is waiting for. A store in an anonymous
// memory file puts such far rows into a disk temporary file instead (the spill), so that
// what it holds in memory stays the window whatever the image's size.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/own_thread.h"

#include "common/unique_fd.h"

namespace quorvelin {

struct PixelStoreLoad {
    PixelStoreLoad() = default;
    PixelStoreLoad(const PixelStoreLoad&) = delete;
    PixelStoreLoad& operator=(const PixelStoreLoad&) = delete;
    ~PixelStoreLoad();

    // Rows 0 .. rows - 1 are final: stored with release once they are written (into memory, or
    // into the file by pwrite), loaded with acquire by the readers.
    std::atomic<std::uint32_t> rows{0};
    // Asked to stop: the decoder looks before each row.
    std::atomic<bool> stop{false};
    // Rows 0 .. given_back - 1 are never read again (PixelStore::discard_rows).
    std::atomic<std::uint32_t> given_back{0};
    // The first byte of the image that lives in the spill file; kNoSpill while there is none.
    // Stored with release once spill_fd is set and the spill is mapped.
    static constexpr std::uint64_t kNoSpill = UINT64_MAX;
    std::atomic<std::uint64_t> spill_from{kNoSpill};
    UniqueFd spill_fd;  // the spill file, already unlinked: closing it with the load deletes it

    std::mutex mutex;
    std::condition_variable changed;  // readers: rows arrived or the load ended
    std::condition_variable room;     // the decoder: the reader gave rows back or wants more
    bool ended = false;               // under mutex
    std::string error;                // under mutex, set when the load ends without every row
    std::uint32_t window = 0;         // under mutex: rows the decoder may run ahead; 0 unpaced
    std::uint32_t wanted = 0;         // under mutex: the furthest row end a reader waits for
    std::mutex join_mutex;
    OwnThread thread;  // the decoding thread

    // Makes rows 0 .. n - 1 readable and wakes the waiting readers.
    void publish(std::uint32_t n);
    void end(std::string failure);
    void join();

    // Asks the decoder to stop at its next row and wakes it if it waits for room.
    void request_stop();

    // The reader's side of the pace.
    void give_back(std::uint32_t y_end);
    void want(std::uint32_t y_end);
    // No window any more: the decoder runs to the last row (a reader waiting for the outcome).
    void unpace();

    // The decoder's side: waits until row `r` may be decoded. `within` tells whether it lies
    // inside the window (else only a waiting reader lets it through); false when asked to stop.
    bool wait_for_room(std::uint32_t r, bool& within);
    // The first row the decoder may not start now, for a test of the pace: given_back + window
    // or the row a reader waits for, whichever is further; the height's worth when unpaced.
    std::uint32_t decode_limit();
};

}  // namespace quorvelin
