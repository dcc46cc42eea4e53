#include "pixel_store/pixel_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <string>
#include <utility>

#include "pixel_store/disk_cache.h"
#include "pixel_store/image_reader.h"
#include "pixel_store/pixel_buffer.h"
#include "pixel_store/png_rows.h"

namespace quorvelin {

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

std::uint32_t PixelStore::rows_ready() const { return height_; }
std::uint32_t PixelStore::wait_rows(std::uint32_t) const { return height_; }
Status PixelStore::finish_load() { return ok_status(); }
void PixelStore::stop_load() {}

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

Result<PixelStore> load_in_memory(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                  const LoadProgress& progress) {
    report(progress, "正在解码到内存…", 0.20);
    auto reader = open_image_reader(path);
    if (!reader) return std::move(reader).take_error();
    const std::uint64_t bytes = pixel_bytes(width, height);
    auto pixels = PixelBuffer::allocate(bytes);
    if (!pixels) return make_error("无法打开图片: " + pixels.error());
    auto decoded = decode_rgba(reader.value(), pixels->data(), width, height);
    if (!decoded) return make_error("无法打开图片: " + decoded.error());
    report(progress, "原图已加载", 1.0);
    return PixelStoreBuilder::in_memory(width, height, std::move(pixels).value());
}

// Writes pieces of the temporary file on a thread of its own. Three buffers go round: one
// being filled by the caller, up to two queued or being written.
class PieceWriter {
public:
    PieceWriter(const DiskCache& cache, std::size_t piece_bytes) : cache_(cache) {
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
            lock.unlock();
            Status written = error_.empty() ? write_disk_cache(cache_, piece.offset, buffers_[piece.buffer].data(), piece.size)
                                            : ok_status();
            lock.lock();
            if (!written && error_.empty()) error_ = written.error();
            free_.push_back(piece.buffer);
            changed_.notify_all();
        }
    }

    static constexpr int kBuffers = 3;
    const DiskCache& cache_;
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

// PNG rows decoded one at a time into the temporary file. Every failure is a text for the
// fallback report; what the path made is released on return.

// The temporary file of `bytes`: in memory when asked for and the memory is there, else on disk.
Result<DiskCache> create_cache(std::uint64_t bytes, bool spare_memory_file) {
    if (spare_memory_file && bytes <= available_memory() / 2) {
        auto memory = create_memory_cache(bytes);
        if (memory) return memory;
    }
    return create_disk_cache(bytes);
}

Result<PixelStore> stream_png_to_disk(const std::filesystem::path& path, const LoadProgress& progress,
                                      bool spare_memory_file) {
    auto opened = open_image_file(path);
    if (!opened) return std::move(opened).take_error();
    FilePtr file = std::move(opened).value();
    std::setvbuf(file.get(), nullptr, _IOFBF, 32768);

    PngRowReader png;
    if (auto s = png.open(file.get()); !s) return make_error("PNG 头解析失败: " + s.error());
    const std::uint32_t width = png.width();
    const std::uint32_t height = png.height();
    if (image_too_large(width, height)) return make_error(image_too_large_text(width, height));
    if (png.interlaced()) {
        // Adam7 delivers partial rows pass after pass, never one finished row at a time.
        return make_error("PNG 解码失败（第 0 行）: interlaced image cannot be streamed row by row");
    }
    const std::uint64_t bytes = pixel_bytes(width, height);

    auto cache = create_cache(bytes, spare_memory_file);
    if (!cache) return std::move(cache).take_error();

    // Rows are gathered in pieces of a few MiB that a writer thread puts into the file: no page
    // of the file is faulted into this process while it is written, the process holds only
    // the pieces whatever the image's size, and decoding never waits for the copy.
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const std::uint32_t rows_per_piece = static_cast<std::uint32_t>(
        std::min<std::size_t>(height, std::max<std::size_t>(1, (std::size_t{8} << 20) / std::max<std::size_t>(stride, 1))));
    PieceWriter writer(cache.value(), stride * rows_per_piece);
    std::uint8_t* piece = writer.take();
    std::uint32_t buffered = 0;
    std::uint64_t offset = 0;
    const std::string of_height = "/" + std::to_string(height);
    for (std::uint32_t r = 0; r < height; ++r) {
        if (r % 512 == 0 || r == height - 1) {
            report(progress, "流式解码 PNG… " + std::to_string(r + 1) + of_height,
                   0.2 + 0.75 * static_cast<double>(r) / static_cast<double>(height));
        }
        if (auto s = png.read_row(piece + buffered * stride); !s) {
            return make_error("PNG 解码失败（第 " + std::to_string(r) + " 行）: " + s.error());
        }
        if (++buffered == rows_per_piece || r == height - 1) {
            if (Status w = writer.put(stride * buffered, offset); !w) return std::move(w).take_error();
            offset += stride * buffered;
            buffered = 0;
            if (r != height - 1) piece = writer.take();
        }
    }
    if (Status w = writer.finish(); !w) return std::move(w).take_error();
    auto mapped = map_disk_cache_readonly(cache.value());
    if (!mapped) return std::move(mapped).take_error();
    return PixelStoreBuilder::on_disk(width, height, std::move(cache).value(), mapped.value());
}

// Any format decoded whole, scanline by scanline, straight into the mapped file.
Result<PixelStore> decode_to_disk(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                  const LoadProgress& progress, bool spare_memory_file) {
    report(progress, "正在完整解码（峰值内存较高）…", 0.25);
    auto reader = open_image_reader(path);
    if (!reader) return std::move(reader).take_error();
    if (image_too_large(width, height)) return make_error(image_too_large_text(width, height));
    const std::uint64_t bytes = pixel_bytes(width, height);
    auto cache = create_cache(bytes, spare_memory_file);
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

}  // namespace

Result<PixelStore> load_pixel_store(const std::filesystem::path& path, const LoadProgress& progress,
                                    std::uint64_t memory_limit, bool spare_memory_file) {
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

    if (bytes <= memory_limit) return load_in_memory(path, width, height, progress);

    report(progress, "图片较大，使用磁盘缓存解码（约 " + megabytes(bytes) + " MB）…", 0.15);
    if (is_png_file(path)) {
        auto streamed = stream_png_to_disk(path, progress, spare_memory_file);
        if (streamed) {
            report(progress, "原图已加载（磁盘缓存）", 1.0);
            return streamed;
        }
        report(progress, "PNG 流式解码失败（" + streamed.error() + "），改用通用解码…", 0.20);
    }
    return decode_to_disk(path, width, height, progress, spare_memory_file);
}

Result<PixelStore> start_pixel_store_load(const std::filesystem::path& path, const LoadProgress& progress,
                                          std::uint64_t memory_limit, bool spare_memory_file) {
    return load_pixel_store(path, progress, memory_limit, spare_memory_file);
}

}  // namespace quorvelin
