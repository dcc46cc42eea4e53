#pragma once
// Pieces of a store's file written on a thread of their own while the decoder goes on.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace quorvelin {

// Writes pieces of the file on a thread of its own. Three buffers go round: one being filled
// by the caller, up to two queued or being written. Pieces are written in the order they are
// put; `written` is called on the writer's thread with the end offset of each piece once it
// is in the file.
class PieceWriter {
public:
    using Write = std::function<Status(const std::uint8_t* data, std::size_t size, std::uint64_t offset)>;
    using Written = std::function<void(std::uint64_t end_offset)>;

    PieceWriter(std::size_t piece_bytes, Write write, Written written)
        : write_(std::move(write)), written_(std::move(written)) {
        for (int k = 0; k < kBuffers; ++k) {
            buffers_[k].resize(piece_bytes);
            free_.push_back(k);
        }
        thread_ = std::thread([this] { run(); });
    }
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;
    ~PieceWriter() { (void)finish(); }

    // A buffer to fill, once one is free.
    std::uint8_t* take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty(); });
        filling_ = free_.front();
        free_.pop_front();
        return buffers_[filling_].data();
    }
    // Queues the first `size` bytes of the buffer from take() for byte `offset` of the file.
    // Fails with the text of an earlier write that failed.
    Status put(std::size_t size, std::uint64_t offset) {
        std::lock_guard lock(mutex_);
        if (!error_.empty()) return make_error(error_);
        queue_.push_back({filling_, size, offset});
        changed_.notify_all();
        return ok_status();
    }
    // Waits until every queued piece is written; the first failure's text.
    Status finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
        if (!error_.empty()) return make_error(error_);
        return ok_status();
    }

private:
    struct Piece {
        int buffer;
        std::size_t size;
        std::uint64_t offset;
    };
    void run();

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
    std::thread thread_;
};

}  // namespace quorvelin
