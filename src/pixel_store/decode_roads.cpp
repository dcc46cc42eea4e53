#include "pixel_store/decode_roads.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "pixel_store/codecs.h"
#include "pixel_store/disk_cache.h"

namespace quorvelin {

void report(const LoadProgress& progress, const std::string& message, double fraction) {
    if (progress) progress(message, fraction);
}

Status rewind_image(ImageReader& reader) {
    if (std::fseek(reader.file.get(), 0, SEEK_SET) != 0) {
        return make_error(std::string("无法打开图片: ") + std::strerror(errno));
    }
    return ok_status();
}

bool has_row_reader(ImageFormat format) { return format == ImageFormat::png || format == ImageFormat::jpeg; }

Result<OpenRows> open_rows(ImageReader reader, std::uint32_t width, std::uint32_t height) {
    if (Status s = rewind_image(reader); !s) return std::move(s).take_error();
    OpenRows open;
    open.file = std::move(reader.file);  // buffered for the decoder when it was opened
    Status opened = ok_status();
    if (reader.format == ImageFormat::png) {
        open.png = std::make_unique<PngRowReader>();
        opened = open.png->open(open.file.get());
    } else {
        open.jpeg = std::make_unique<JpegRowReader>();
        opened = open.jpeg->open(open.file.get());
    }
    if (!opened) return make_error("无法打开图片: " + opened.error());
    if (open.width() != width || open.height() != height) {
        return make_error("无法打开图片: " + size_mismatch(open.width(), open.height(), width, height).message);
    }
    return open;
}

Status decode_whole(ImageReader& reader, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
    if (Status s = rewind_image(reader); !s) return s;
    if (auto decoded = decode_rgba(reader, rgba, width, height); !decoded) {
        return make_error("无法打开图片: " + decoded.error());
    }
    return ok_status();
}

std::uint32_t rows_per_piece(std::size_t stride, std::uint32_t height, std::uint64_t decode_ahead) {
    std::uint64_t piece = std::uint64_t{8} << 20;
    if (decode_ahead != 0) piece = std::min(piece, decode_ahead / 4);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(height, std::max<std::uint64_t>(1, piece / std::max<std::size_t>(stride, 1))));
}

std::uint32_t rows_per_batch(std::size_t stride) {
    // Up to 16 rows or about 1 MiB at a time: readers see rows soon, the decoder rarely pays.
    return static_cast<std::uint32_t>(std::clamp<std::size_t>((std::size_t{1} << 20) / std::max<std::size_t>(stride, 1), 1, 16));
}

namespace {

// The text a decoding thread ends with when something throws.
std::string thrown_text(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
        return "无法打开图片: memory allocation failed";
    } catch (const std::exception& e) {
        return std::string("无法打开图片: ") + e.what();
    } catch (...) {
        return "无法打开图片: unknown failure";
    }
}

// Reads the next row into `row` unless the load was asked to stop; false with the text the
// load ends with (a decoder asked to stop may give up part of the way through a row for that).
bool read_next_row(const PixelStoreLoad& load, OpenRows& open, std::uint8_t* row, std::string& failure) {
    if (load.stop.load(std::memory_order_relaxed)) {
        failure = kLoadStoppedText;
        return false;
    }
    if (auto s = open.read_row(row); !s) {
        failure = load.stop.load(std::memory_order_relaxed) ? std::string(kLoadStoppedText) : "无法打开图片: " + s.error();
        return false;
    }
    return true;
}

// Waits for room for row `r` of a paced load; false with the stop text when asked to stop.
bool room_for(PixelStoreLoad& load, std::uint32_t r, bool& within, std::string& failure) {
    if (load.wait_for_room(r, within)) return true;
    failure = kLoadStoppedText;
    return false;
}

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
    void run() {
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

std::uint64_t page_size() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

// From the first whole page at or after byte `from` on, the image lives in a new disk file
// mapped over the memory file's addresses. Only bytes not yet written are moved: no reader
// looks at them before their rows are published, which happens after this returns.
Status start_spill(PixelStoreLoad& load, const StreamTarget& target, std::uint64_t from) {
    const std::uint64_t page = page_size();
    const std::uint64_t start = (from + page - 1) / page * page;
    if (start >= target.bytes) return ok_status();
    auto cache = create_disk_cache(target.bytes, target.spill_folder);
    if (!cache) return std::move(cache).take_error();
    void* placed = ::mmap(const_cast<std::uint8_t*>(target.mapping) + start, static_cast<std::size_t>(target.bytes - start),
                          PROT_READ, MAP_SHARED | MAP_FIXED, cache->fd(), static_cast<off_t>(start));
    if (placed == MAP_FAILED) return make_error(std::string("内存映射失败: ") + std::strerror(errno));
    load.spill_fd = cache->release_fd();
    load.spill_from.store(start, std::memory_order_release);
    return ok_status();
}

// Writes [offset, offset + size) into the store's file, the part from the spill's start on
// into the spill file.
Status write_rows(const PixelStoreLoad& load, int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    const std::uint64_t spill = load.spill_from.load(std::memory_order_acquire);
    const std::uint64_t end = offset + size;
    if (offset < spill) {
        const std::size_t head = static_cast<std::size_t>(std::min(end, spill) - offset);
        if (Status s = write_disk_cache(fd, offset, data, head); !s) return s;
        data += head;
        offset += head;
    }
    if (offset < end) return write_disk_cache(load.spill_fd, offset, data, static_cast<std::size_t>(end - offset));
    return ok_status();
}

}  // namespace

void decode_rows_in_memory(PixelStoreLoad& load, OpenRows& open, std::uint8_t* pixels, const LoadProgress& progress) {
    open.stop_when(&load.stop);
    const std::uint32_t height = open.height();
    const std::size_t stride = static_cast<std::size_t>(open.width()) * 4;
    const std::uint32_t batch = rows_per_batch(stride);
    std::string failure;
    std::uint32_t r = 0;
    try {
        bool within = true;
        for (; r < height; ++r) {
            if (r % batch == 0 && !room_for(load, r, within, failure)) break;
            if (!read_next_row(load, open, pixels + r * stride, failure)) break;
            if ((r + 1) % batch == 0) load.publish(r + 1);
        }
        load.publish(r);
        if (failure.empty()) report(progress, "原图已加载", 1.0);
    } catch (...) {
        load.publish(r);
        failure = thrown_text(std::current_exception());
    }
    load.end(std::move(failure));
}

namespace {

// Bytes of one piece of a row wider than a streamed piece.
constexpr std::size_t kRowPartBytes = std::size_t{8} << 20;

// The next row of a reader that converts its wide rows itself, put into the file at `offset` a
// part at a time, so that the row is never held at four bytes a pixel; false with the text the
// load ends with.
bool put_row_in_parts(const PixelStoreLoad& load, OpenRows& open, PieceWriter& writer, std::uint64_t offset,
                      std::string& failure) {
    if (load.stop.load(std::memory_order_relaxed)) {
        failure = kLoadStoppedText;
        return false;
    }
    if (auto s = open.png->next_row(); !s) {
        failure = "无法打开图片: " + s.error();
        return false;
    }
    const std::uint32_t width = open.width();
    for (std::uint32_t x = 0; x < width;) {
        const std::uint32_t n = std::min<std::uint32_t>(width - x, kRowPartBytes / 4);
        open.png->pixels(x, n, writer.take());
        if (Status w = writer.put(std::size_t{n} * 4, offset + std::uint64_t{x} * 4); !w) {
            failure = w.error();
            return false;
        }
        x += n;
    }
    return true;
}

}  // namespace

void stream_rows_to_file(PixelStoreLoad& load, OpenRows& open, const StreamTarget& target, const LoadProgress& progress) {
    open.stop_when(&load.stop);
    const std::uint32_t height = open.height();
    const std::size_t stride = static_cast<std::size_t>(open.width()) * 4;
    const std::uint32_t piece_rows = target.piece_rows;
    // A row wider than a part is put in parts; pieces never hold more than kRowPartBytes then.
    const bool in_parts = open.png && open.png->converts_rows();
    std::string failure;
    try {
        const int fd = target.fd;
        PieceWriter writer(
            in_parts ? kRowPartBytes : stride * piece_rows,
            [&load, fd, stride](const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
                // Rows the reader gave back are never read: they need no room in the file.
                if (offset + size <= std::uint64_t{load.given_back.load(std::memory_order_acquire)} * stride) {
                    return ok_status();
                }
                return write_rows(load, fd, data, size, offset);
            },
            [&load, stride](std::uint64_t end_offset) { load.publish(static_cast<std::uint32_t>(end_offset / stride)); });
        std::uint8_t* piece = in_parts ? nullptr : writer.take();
        std::uint32_t buffered = 0;
        std::uint64_t offset = 0;
        const std::string decoding = std::string("流式解码 ") + open.format_name() + "… ";
        const std::string of_height = "/" + std::to_string(height);
        for (std::uint32_t r = 0; r < height; ++r) {
            if (buffered == 0) {
                // A piece is started only with room for it, and always finished, so that a
                // reader waiting for its rows gets them.
                bool within = true;
                if (!room_for(load, r, within, failure)) break;
                if (!within && target.memory_file && !target.spill_folder.empty() &&
                    load.spill_from.load(std::memory_order_relaxed) == PixelStoreLoad::kNoSpill) {
                    if (Status s = start_spill(load, target, offset); !s) {
                        failure = s.error();
                        break;
                    }
                }
            }
            if (r % 512 == 0 || r == height - 1) {
                report(progress, decoding + std::to_string(r + 1) + of_height,
                       0.2 + 0.75 * static_cast<double>(r) / static_cast<double>(height));
            }
            if (in_parts) {
                if (!put_row_in_parts(load, open, writer, offset, failure)) break;
                offset += stride;
                continue;
            }
            if (!read_next_row(load, open, piece + buffered * stride, failure)) break;
            if (++buffered == piece_rows || r == height - 1) {
                if (Status w = writer.put(stride * buffered, offset); !w) {
                    failure = w.error();
                    buffered = 0;
                    break;
                }
                offset += stride * buffered;
                buffered = 0;
                if (r != height - 1) piece = writer.take();
            }
        }
        // The whole rows before a failure or a stop stay readable.
        if (buffered != 0) (void)writer.put(stride * buffered, offset);
        if (Status w = writer.finish(); !w && failure.empty()) failure = w.error();
        if (failure.empty()) report(progress, "原图已加载（磁盘缓存）", 1.0);
    } catch (...) {
        failure = thrown_text(std::current_exception());
    }
    load.end(std::move(failure));
}

}  // namespace quorvelin
