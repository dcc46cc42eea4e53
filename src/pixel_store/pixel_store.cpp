#include "pixel_store/pixel_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>
#include <string>
#include <utility>

#include "pixel_store/codecs.h"
#include "pixel_store/decode_budget.h"
#include "pixel_store/disk_cache.h"
#include "pixel_store/image_reader.h"
#include "pixel_store/jpeg_rows.h"
#include "pixel_store/pixel_buffer.h"
#include "pixel_store/png_rows.h"

namespace quorvelin {

struct PixelStoreLoad {
    // Rows 0 .. rows - 1 are final: stored with release once they are written (into memory, or
    // into the file by pwrite), loaded with acquire by the readers.
    std::atomic<std::uint32_t> rows{0};
    // Asked to stop: the decoder looks before each row.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;  // under mutex
    std::string error;   // under mutex, set when the load ends without every row
    std::mutex join_mutex;
    std::thread thread;

    // Makes rows 0 .. n - 1 readable and wakes the waiting readers.
    void publish(std::uint32_t n) {
        rows.store(n, std::memory_order_release);
        // A reader between its check and its wait holds the mutex: taking it here means the
        // notification cannot fall in between.
        { std::lock_guard lock(mutex); }
        changed.notify_all();
    }
    void end(std::string failure) {
        std::lock_guard lock(mutex);
        error = std::move(failure);
        ended = true;
        changed.notify_all();
    }
    void join() {
        std::lock_guard lock(join_mutex);
        if (thread.joinable()) thread.join();
    }
};

PixelStore::PixelStore() = default;

PixelStore::PixelStore(PixelStore&& other) noexcept { *this = std::move(other); }

PixelStore& PixelStore::operator=(PixelStore&& other) noexcept {
    if (this != &other) {
        release();
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        data_ = std::exchange(other.data_, nullptr);
        memory_ = std::move(other.memory_);
        other.memory_.clear();
        heap_ = std::exchange(other.heap_, nullptr);
        heap_size_ = std::exchange(other.heap_size_, 0);
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapping_size_ = std::exchange(other.mapping_size_, 0);
        fd_ = std::exchange(other.fd_, -1);
        load_ = std::move(other.load_);
    }
    return *this;
}

PixelStore::~PixelStore() { release(); }

PixelStore PixelStore::from_rgba(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba) {
    PixelStore store;
    store.width_ = width;
    store.height_ = height;
    store.memory_ = std::move(rgba);
    store.data_ = store.memory_.data();
    return store;
}

void PixelStore::release() {
    // The decoder writes into the memory and the file below: it is gone before they are.
    stop_load();
    load_.reset();
    if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
    if (fd_ >= 0) ::close(fd_);  // the file was unlinked when it was made: closing deletes it
    mapping_ = nullptr;
    mapping_size_ = 0;
    fd_ = -1;
    std::vector<std::uint8_t>().swap(memory_);
    if (heap_ != nullptr) ::munmap(heap_, heap_size_);
    heap_ = nullptr;
    heap_size_ = 0;
    data_ = nullptr;
    width_ = 0;
    height_ = 0;
}

std::uint32_t PixelStore::rows_ready() const {
    return load_ ? load_->rows.load(std::memory_order_acquire) : height_;
}

std::uint32_t PixelStore::wait_rows(std::uint32_t y_end) const {
    if (!load_) return height_;
    PixelStoreLoad& load = *load_;
    const std::uint32_t wanted = std::min(y_end, height_);
    const std::uint32_t ready = load.rows.load(std::memory_order_acquire);
    if (ready >= wanted) return ready;
    std::unique_lock lock(load.mutex);
    load.changed.wait(lock, [&] { return load.ended || load.rows.load(std::memory_order_acquire) >= wanted; });
    return load.rows.load(std::memory_order_acquire);
}

Status PixelStore::finish_load() {
    if (!load_) return ok_status();
    load_->join();
    std::lock_guard lock(load_->mutex);
    if (!load_->error.empty()) return make_error(load_->error);
    return ok_status();
}

void PixelStore::stop_load() {
    if (!load_) return;
    load_->stop.store(true, std::memory_order_relaxed);
    load_->join();
}

namespace {

// The whole pages inside [data, data + bytes), as a page-aligned start and a length (0 when
// no whole page lies inside).
std::pair<std::uint8_t*, std::size_t> whole_pages(const std::uint8_t* data, std::size_t bytes) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    if (end <= begin) return {nullptr, 0};
    return {reinterpret_cast<std::uint8_t*>(begin), end - begin};
}

}  // namespace

void PixelStore::forget_rows(std::uint32_t y_end) const {
    if (mapping_ == nullptr || data_ == nullptr) return;
    const auto [start, length] = whole_pages(data_, static_cast<std::size_t>(std::min(y_end, height_)) * width_ * 4);
    if (length != 0) ::madvise(start, length, MADV_DONTNEED);  // advice: the file keeps the pixels
}

void PixelStore::discard_rows(std::uint32_t y_end) const {
    if (data_ == nullptr) return;
    const auto [start, length] = whole_pages(data_, static_cast<std::size_t>(std::min(y_end, height_)) * width_ * 4);
    if (length == 0) return;
    if (mapping_ != nullptr) {
        // Punching the range out of the file drops its cached pages, dirty or not, and its blocks.
        const auto offset = static_cast<off_t>(start - static_cast<const std::uint8_t*>(mapping_));
        if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, static_cast<off_t>(length)) != 0) {
            ::madvise(start, length, MADV_DONTNEED);
        }
    } else if (heap_ != nullptr) {
        ::madvise(start, length, MADV_DONTNEED);
    }
}

// Assembles stores from what the loader made.
class PixelStoreBuilder {
public:
    static PixelStore in_memory(std::uint32_t width, std::uint32_t height, PixelBuffer pixels) {
        PixelStore store;
        store.width_ = width;
        store.height_ = height;
        store.heap_size_ = pixels.size();
        store.data_ = pixels.data();
        store.heap_ = pixels.release();
        return store;
    }
    static PixelStore on_disk(std::uint32_t width, std::uint32_t height, DiskCache cache, std::uint8_t* mapping) {
        PixelStore store;
        store.width_ = width;
        store.height_ = height;
        store.mapping_size_ = static_cast<std::size_t>(cache.bytes());
        store.fd_ = cache.release_fd();
        store.mapping_ = mapping;
        store.data_ = mapping;
        return store;
    }
    // Starts `decode(load, pixels, fd)` on a thread of its own, writing the store's rows from
    // the top (into `pixels`, or for an on-disk store into the file `fd`).
    template <class Decode>
    static Status start_loading(PixelStore& store, Decode decode) {
        store.load_ = std::make_unique<PixelStoreLoad>();
        PixelStoreLoad* load = store.load_.get();
        std::uint8_t* pixels = const_cast<std::uint8_t*>(store.data_);
        const int fd = store.fd_;
        try {
            load->thread = std::thread([load, pixels, fd, decode = std::move(decode)]() mutable {
                decode(*load, pixels, fd);
            });
        } catch (const std::system_error& e) {
            return make_error(std::string("无法打开图片: ") + e.what());
        }
        return ok_status();
    }
};

std::string image_too_large_text(std::uint32_t width, std::uint32_t height) {
    return "图片尺寸过大（" + std::to_string(width) + "×" + std::to_string(height) + "），无法分配像素缓冲";
}

Result<ImageSize> probe_dimensions(const std::filesystem::path& path) {
    auto reader = open_image_reader(path);
    if (!reader) return std::move(reader).take_error();
    auto size = read_image_size(reader.value());
    if (!size) return make_error("无法读取图片尺寸: " + size.error());
    // A header may claim an empty image (a GIF's logical screen of width 0): there is nothing
    // to cut or show.
    if (size->width == 0 || size->height == 0) {
        return make_error("无法读取图片尺寸: image width or height is 0 (" + std::to_string(size->width) + "×" +
                          std::to_string(size->height) + ")");
    }
    return size;
}

namespace {

void report(const LoadProgress& progress, const std::string& message, double fraction) {
    if (progress) progress(message, fraction);
}

// bytes / 1 MiB with no decimals.
std::string megabytes(std::uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

// A writable mapping that is unmapped unless it is handed to a store.
struct MappingGuard {
    std::uint8_t* data = nullptr;
    std::uint64_t bytes = 0;
    ~MappingGuard() { unmap(data, bytes); }
    std::uint8_t* take() { return std::exchange(data, nullptr); }
};

// Writes pieces of the temporary file on a thread of its own. Three buffers go round: one
// being filled by the caller, up to two queued or being written. Pieces are written in the
// order they are put; `written` is called on the writer's thread with the end offset of each
// piece once it is in the file.
class PieceWriter {
public:
    using Written = std::function<void(std::uint64_t end_offset)>;

    PieceWriter(int fd, std::size_t piece_bytes, Written written) : fd_(fd), written_(std::move(written)) {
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
            Status written = failed_before ? ok_status()
                                           : write_disk_cache(fd_, piece.offset, buffers_[piece.buffer].data(), piece.size);
            // Pieces after a failed one are not written, and so never announced.
            if (!failed_before && written && written_) written_(piece.offset + piece.size);
            lock.lock();
            if (!written && error_.empty()) error_ = written.error();
            free_.push_back(piece.buffer);
            changed_.notify_all();
        }
    }

    static constexpr int kBuffers = 3;
    int fd_;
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

// The temporary file of `bytes`: in memory when asked for and the memory is there, else on disk
// when the temporary folder can hold it.
Result<DiskCache> create_cache(std::uint64_t bytes, bool spare_memory_file, const LoadRoom& room) {
    if (spare_memory_file && room.memory && bytes <= *room.memory / 2) {
        auto memory = create_memory_cache(bytes);
        if (memory) return memory;
    }
    if (Status space = check_temp_space(bytes, room.temp_space); !space) return std::move(space).take_error();
    return create_disk_cache(bytes);
}

// An image whose rows cannot arrive one at a time (WebP, GIF, an interlaced PNG), decoded whole
// straight into the mapped file.
Result<PixelStore> decode_to_disk(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                  const LoadProgress& progress, bool spare_memory_file, const LoadRoom& room) {
    report(progress, "正在完整解码（峰值内存较高）…", 0.25);
    auto reader = open_image_reader(path);
    if (!reader) return std::move(reader).take_error();
    if (image_too_large(width, height)) return make_error(image_too_large_text(width, height));
    const std::uint64_t bytes = pixel_bytes(width, height);
    auto cache = create_cache(bytes, spare_memory_file, room);
    if (!cache) return std::move(cache).take_error();
    auto mapped = map_disk_cache_writable(cache.value());
    if (!mapped) return std::move(mapped).take_error();
    MappingGuard mapping{mapped.value(), bytes};

    auto decoded = decode_rgba(reader.value(), mapping.data, width, height);
    if (!decoded) return make_error("无法打开图片: " + decoded.error());
    report(progress, "正在写入磁盘缓存…", 0.70);
    if (auto s = seal_mapping(mapping.data, bytes); !s) return std::move(s).take_error();
    report(progress, "原图已加载（磁盘缓存）", 1.0);
    return PixelStoreBuilder::on_disk(width, height, std::move(cache).value(), mapping.take());
}

// An image whose rows are decoded one at a time, top to bottom: a non-interlaced PNG or a
// JPEG, its header read by the decoder. One of the two readers is set; both are on the heap,
// where the decoders keep their addresses.
struct OpenRows {
    FilePtr file;
    std::unique_ptr<PngRowReader> png;
    std::unique_ptr<JpegRowReader> jpeg;

    std::uint32_t width() const { return png ? png->width() : jpeg->width(); }
    std::uint32_t height() const { return png ? png->height() : jpeg->height(); }
    // Adam7 delivers partial rows pass after pass, never one finished row at a time.
    bool interlaced() const { return png && png->interlaced(); }
    // For the progress messages.
    const char* format_name() const { return png ? "PNG" : "JPEG"; }
    Status read_row(std::uint8_t* rgba_row) { return png ? png->read_row(rgba_row) : jpeg->read_row(rgba_row); }
    // A JPEG's decoder gives up once asked to stop, even before its first row (a multi-scan file
    // is decoded whole first); a PNG's rows are short.
    void stop_when(const std::atomic<bool>* stop) {
        if (jpeg) jpeg->stop_when(stop);
    }
};

// Opens `path` for the reader `open_reader(open)` sets up, the file buffered for it. Fails
// with "无法打开图片: " and the decoder's text, as the whole decode would.
template <typename OpenReader>
Result<OpenRows> open_rows(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                           OpenReader open_reader) {
    auto opened = open_image_file(path);
    if (!opened) return std::move(opened).take_error();
    OpenRows open;
    open.file = std::move(opened).value();
    std::setvbuf(open.file.get(), nullptr, _IOFBF, 32768);
    if (Status s = open_reader(open); !s) return make_error("无法打开图片: " + s.error());
    if (open.width() != width || open.height() != height) {
        return make_error("无法打开图片: " + size_mismatch(open.width(), open.height(), width, height).message);
    }
    return open;
}

Result<OpenRows> open_png_rows(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
    return open_rows(path, width, height, [](OpenRows& open) {
        open.png = std::make_unique<PngRowReader>();
        return open.png->open(open.file.get());
    });
}

Result<OpenRows> open_jpeg_rows(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
    return open_rows(path, width, height, [](OpenRows& open) {
        open.jpeg = std::make_unique<JpegRowReader>();
        return open.jpeg->open(open.file.get());
    });
}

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

// The rows of `open` decoded straight into the store's memory, published every few rows.
void decode_rows_in_memory(PixelStoreLoad& load, OpenRows& open, std::uint8_t* pixels, const LoadProgress& progress) {
    open.stop_when(&load.stop);
    const std::uint32_t height = open.height();
    const std::size_t stride = static_cast<std::size_t>(open.width()) * 4;
    // Up to 16 rows or about 1 MiB at a time: readers see rows soon, the decoder rarely pays.
    const std::uint32_t batch =
        static_cast<std::uint32_t>(std::clamp<std::size_t>((std::size_t{1} << 20) / stride, 1, 16));
    std::string failure;
    std::uint32_t r = 0;
    try {
        for (; r < height; ++r) {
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

// Bytes of one piece of the temporary file a streamed image is written through.
constexpr std::size_t kPieceBytes = std::size_t{8} << 20;

// The next row of a reader that converts its wide rows itself, put into the file at `offset` a
// piece at a time, so that the row is never held at four bytes a pixel; false with the text
// the load ends with.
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
        const std::uint32_t n = std::min<std::uint32_t>(width - x, kPieceBytes / 4);
        open.png->pixels(x, n, writer.take());
        if (Status w = writer.put(std::size_t{n} * 4, offset + std::uint64_t{x} * 4); !w) {
            failure = w.error();
            return false;
        }
        x += n;
    }
    return true;
}

// The rows of `open` gathered in pieces of a few MiB that a writer thread puts into the file `fd`:
// no page of the file is faulted into this process while it is written, the process holds
// only the pieces whatever the image's size, and decoding never waits for the copy. The rows
// of a piece are published once the piece is in the file.
void stream_rows_to_file(PixelStoreLoad& load, OpenRows& open, int fd, const LoadProgress& progress) {
    open.stop_when(&load.stop);
    const std::uint32_t width = open.width();
    const std::uint32_t height = open.height();
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const std::uint32_t rows_per_piece = static_cast<std::uint32_t>(
        std::min<std::size_t>(height, std::max<std::size_t>(1, kPieceBytes / std::max<std::size_t>(stride, 1))));
    // A row wider than a piece is put in parts; pieces never hold more than kPieceBytes.
    const bool in_parts = open.png && open.png->converts_rows();
    std::string failure;
    try {
        PieceWriter writer(fd, in_parts ? kPieceBytes : stride * rows_per_piece, [&load, stride](std::uint64_t end_offset) {
            load.publish(static_cast<std::uint32_t>(end_offset / stride));
        });
        std::uint8_t* piece = in_parts ? nullptr : writer.take();
        std::uint32_t buffered = 0;
        std::uint64_t offset = 0;
        const std::string decoding = std::string("流式解码 ") + open.format_name() + "… ";
        const std::string of_height = "/" + std::to_string(height);
        for (std::uint32_t r = 0; r < height; ++r) {
            if (r % 512 == 0 || r == height - 1) {
                report(progress, decoding + std::to_string(r + 1) + of_height,
                       0.2 + 0.75 * static_cast<double>(r) / static_cast<double>(height));
            }
            if (in_parts) {
                if (!put_row_in_parts(load, open, writer, std::uint64_t{r} * stride, failure)) break;
                continue;
            }
            if (!read_next_row(load, open, piece + buffered * stride, failure)) break;
            if (++buffered == rows_per_piece || r == height - 1) {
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

// The file's format by its first bytes, else by its name; unknown when it cannot be read.
ImageFormat content_format(const std::filesystem::path& path) {
    auto reader = open_image_reader(path);
    return reader ? reader->format : ImageFormat::unknown;
}

// Whether rows of images of `format` can arrive one at a time: PNG (unless interlaced, which
// the opened reader tells) and JPEG.
bool has_row_reader(ImageFormat format) { return format == ImageFormat::png || format == ImageFormat::jpeg; }

Result<OpenRows> open_rows_of(ImageFormat format, const std::filesystem::path& path, std::uint32_t width,
                              std::uint32_t height) {
    return format == ImageFormat::png ? open_png_rows(path, width, height) : open_jpeg_rows(path, width, height);
}

// An in-memory store of `pixels` whose rows a thread decodes from `open`.
Result<PixelStore> start_rows_in_memory(OpenRows open, PixelBuffer pixels, const LoadProgress& progress) {
    PixelStore store = PixelStoreBuilder::in_memory(open.width(), open.height(), std::move(pixels));
    Status started = PixelStoreBuilder::start_loading(
        store, [open = std::move(open), progress](PixelStoreLoad& load, std::uint8_t* data, int) mutable {
            decode_rows_in_memory(load, open, data, progress);
        });
    if (!started) return std::move(started).take_error();
    return store;
}

// Up to the memory limit: the rows of a PNG or a JPEG decoded on a thread of their own, any
// other image (and an interlaced PNG) decoded whole first.
Result<PixelStore> start_in_memory(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                   const LoadProgress& progress) {
    auto reader = open_image_reader(path);
    if (!reader) return std::move(reader).take_error();
    // The memory first: nothing else of the image is set up when there is not enough of it.
    auto pixels = PixelBuffer::allocate(pixel_bytes(width, height));
    if (!pixels) return make_error("无法打开图片: " + pixels.error());
    if (has_row_reader(reader->format)) {
        reader->file.reset();
        auto open = open_rows_of(reader->format, path, width, height);
        if (!open) return std::move(open).take_error();
        if (!open->interlaced()) return start_rows_in_memory(std::move(open).value(), std::move(pixels).value(), progress);
        // Adam7 delivers partial rows pass after pass, never one finished row at a time.
        if (auto s = open->png->read_image(pixels->data()); !s) return make_error("无法打开图片: " + s.error());
    } else if (auto decoded = decode_rgba(reader.value(), pixels->data(), width, height); !decoded) {
        return make_error("无法打开图片: " + decoded.error());
    }
    report(progress, "原图已加载", 1.0);
    return PixelStoreBuilder::in_memory(width, height, std::move(pixels).value());
}

// An on-disk store, mapped read-only before its first row is written (a shared mapping sees
// what pwrite puts into the file), whose rows a thread streams from `open` into the file.
Result<PixelStore> start_streaming(OpenRows open, const LoadProgress& progress, bool spare_memory_file,
                                   const LoadRoom& room) {
    const std::uint32_t width = open.width();
    const std::uint32_t height = open.height();
    auto cache = create_cache(pixel_bytes(width, height), spare_memory_file, room);
    if (!cache) return std::move(cache).take_error();
    auto mapped = map_disk_cache_readonly(cache.value());
    if (!mapped) return std::move(mapped).take_error();
    PixelStore store = PixelStoreBuilder::on_disk(width, height, std::move(cache).value(), mapped.value());
    Status started = PixelStoreBuilder::start_loading(
        store, [open = std::move(open), progress](PixelStoreLoad& load, std::uint8_t*, int fd) mutable {
            stream_rows_to_file(load, open, fd, progress);
        });
    if (!started) return std::move(started).take_error();
    return store;
}

}  // namespace

Result<PixelStore> start_pixel_store_load(const std::filesystem::path& path, const LoadProgress& progress,
                                          std::uint64_t memory_limit, bool spare_memory_file,
                                          std::optional<LoadRoom> room) {
    report(progress, "正在读取图片信息…", 0.05);
    auto size = probe_dimensions(path);
    if (!size) return std::move(size).take_error();
    const std::uint32_t width = size->width;
    const std::uint32_t height = size->height;
    if (image_too_large(width, height)) return make_error(image_too_large_text(width, height));
    // Before anything of the claimed size is allocated.
    if (Status plausible = check_image_data(path); !plausible) return std::move(plausible).take_error();
    const std::uint64_t bytes = pixel_bytes(width, height);
    report(progress,
           "原图 " + std::to_string(width) + "×" + std::to_string(height) + "（解码约 " + megabytes(bytes) + " MB）…",
           0.10);
    // A decoder that cannot fit in what this process may take is refused before it starts;
    // pixels that do not fit beside it go to the temporary file.
    LoadRoom left = room ? *room : measure_load_room();
    const std::uint64_t need = decoder_memory(path, width, height);
    if (Status fits = check_decode_fits(width, height, need, left.memory); !fits) return std::move(fits).take_error();
    if (left.memory) *left.memory -= need;
    if (bytes <= memory_limit && (!left.memory || bytes <= *left.memory)) {
        report(progress, "正在解码到内存…", 0.20);
        return start_in_memory(path, width, height, progress);
    }

    report(progress, "图片较大，使用磁盘缓存解码（约 " + megabytes(bytes) + " MB）…", 0.15);
    // The format as the content shows it: the rows of a PNG or a JPEG arrive one at a time.
    if (const ImageFormat format = content_format(path); has_row_reader(format)) {
        auto open = open_rows_of(format, path, width, height);
        if (!open) return std::move(open).take_error();
        if (!open->interlaced()) return start_streaming(std::move(open).value(), progress, spare_memory_file, left);
        // Adam7 delivers partial rows pass after pass, never one finished row at a time.
        report(progress,
               "PNG 流式解码失败（PNG 解码失败（第 0 行）: interlaced image cannot be streamed row by row），"
               "改用通用解码…",
               0.20);
    }
    return decode_to_disk(path, width, height, progress, spare_memory_file, left);
}

Result<PixelStore> load_pixel_store(const std::filesystem::path& path, const LoadProgress& progress,
                                    std::uint64_t memory_limit, bool spare_memory_file,
                                    std::optional<LoadRoom> room) {
    auto store = start_pixel_store_load(path, progress, memory_limit, spare_memory_file, room);
    if (!store) return store;
    if (Status loaded = store->finish_load(); !loaded) return std::move(loaded).take_error();
    return store;
}

}  // namespace quorvelin
