/*
 * Runs the three-buffer rotation behind the writer: the caller takes a free buffer, fills it and
 * puts it, which queues it for the run() loop on the writer thread or, with no thread, writes it
 * at once on the caller's thread. The free list, the queue, the done flag and the first error are
 * shared under one mutex, with one condition variable signalled on every change. Calls go take
 * then put, in turns, then finish; put always refers to the buffer handed out by the latest take.
 */
#include "pixel_store/piece_writer.h"

#include <utility>

namespace quorvelin {

PieceWriter::PieceWriter(std::size_t piece_bytes, Write write, Written written, const ThreadStarter& start)
    : write_(std::move(write)), written_(std::move(written)) {
    // Every buffer starts on the free list, so the first three take() calls never wait.
    for (int k = 0; k < kBuffers; ++k) {
        buffers_[k].resize(piece_bytes);
        free_.push_back(k);
    }
    // A thread that cannot start leaves the writing to put().
    (void)thread_.start(start, [this] { run(); });
}

std::uint8_t* PieceWriter::take() {
    std::unique_lock lock(mutex_);
    // Waits while all three buffers are queued or being written; write_piece returns each buffer
    // to the list when it is done.
    changed_.wait(lock, [&] { return !free_.empty(); });
    filling_ = free_.front();
    free_.pop_front();
    return buffers_[filling_].data();
}

Status PieceWriter::put(std::size_t size, std::uint64_t offset) {
    std::unique_lock lock(mutex_);
    if (!error_.empty()) return make_error(error_);
    const Piece piece{filling_, size, offset};
    if (!thread_.joinable()) {
        write_piece(piece, lock);
        if (!error_.empty()) return make_error(error_);
        return ok_status();
    }
    queue_.push_back(piece);
    changed_.notify_all();
    return ok_status();
}

Status PieceWriter::finish() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }
    // run() stops only once the queue is empty, so pieces queued before done_ was set are still
    // written before join returns.
    thread_.join();
    std::lock_guard lock(mutex_);
    if (!error_.empty()) return make_error(error_);
    return ok_status();
}

void PieceWriter::write_piece(const Piece& piece, std::unique_lock<std::mutex>& lock) {
    // Even after a failure, the buffer goes back to the free list below, so take() cannot wait
    // forever.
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

void PieceWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        const Piece piece = queue_.front();
        queue_.pop_front();
        write_piece(piece, lock);
    }
}

}  // namespace quorvelin
