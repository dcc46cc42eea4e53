#pragma once
// Pieces of a store's file written on a thread of their own while the decoder goes on.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/own_thread.h"
#include "common/result.h"
#include "common/thread_start.h"

namespace quorvelin {

// Writes pieces of the file on a thread of its own, started with `start`. Three buffers go
// round: one being filled by the caller, up to two queued or being written. Pieces are written
// in the order they are put; `written` is called with the end offset of each piece once it is
// in the file. When the system will not start the thread (a thread limit), the caller's own
// thread writes each piece as it is put: the same file, only without the overlap.
class PieceWriter {
public:
    using Write = std::function<Status(const std::uint8_t* data, std::size_t size, std::uint64_t offset)>;
    using Written = std::function<void(std::uint64_t end_offset)>;

    PieceWriter(std::size_t piece_bytes, Write write, Written written,
                const ThreadStarter& start = start_detached_thread);
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;
    ~PieceWriter() { (void)finish(); }

    // A buffer to fill, once one is free.
    std::uint8_t* take();
    // Queues the first `size` bytes of the buffer from take() for byte `offset` of the file
    // (writes them at once when there is no writer thread). Fails with the text of an earlier
    // write that failed, or of this one when it was written at once.
    Status put(std::size_t size, std::uint64_t offset);
    // Waits until every queued piece is written; the first failure's text.
    Status finish();

    // Whether the pieces are written on a thread of their own.
    bool has_thread() const { return thread_.joinable(); }

private:
    struct Piece {
        int buffer;
        std::size_t size;
        std::uint64_t offset;
    };
    void run();
    // Writes `piece` unless an earlier one failed, and gives its buffer back; with `lock`
    // held, which it lets go of while writing.
    void write_piece(const Piece& piece, std::unique_lock<std::mutex>& lock);

    static constexpr int kBuffers = 3;
    Write write_;
    Written written_;
    std::vector<std::uint8_t> buffers_[kBuffers];
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<int> free_;
    std::deque<Piece> queue_;
    int filling_ = -1;
    bool done_ = false;
    std::string error_;
    // Last: the thread ends before anything it uses.
    OwnThread thread_;
};

}  // namespace quorvelin
