#include "pixel_store/piece_writer.h"

namespace quorvelin {

void PieceWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        const Piece piece = queue_.front();
        queue_.pop_front();
        const bool failed_before = !error_.empty();
        lock.unlock();
        Status written = failed_before ? ok_status() : write_(buffers_[piece.buffer].data(), piece.size, piece.offset);
        // Pieces after a failed one are not written, and so never announced.
        if (!failed_before && written && written_) written_(piece.offset + piece.size);
        lock.lock();
        if (!written && error_.empty()) error_ = written.error();
        free_.push_back(piece.buffer);
        changed_.notify_all();
    }
}

}  // namespace quorvelin
