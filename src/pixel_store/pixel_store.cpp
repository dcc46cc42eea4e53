#include "pixel_store/pixel_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "pixel_store/store_builder.h"
#include "pixel_store/store_load.h"

namespace quorvelin {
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
        fd_ = std::move(other.fd_);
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
    fd_.reset();  // the file was unlinked when it was made: closing deletes it
    mapping_ = nullptr;
    mapping_size_ = 0;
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
    // A paced decoder goes on past its window for the rows a reader waits for.
    load.want(wanted);
    std::unique_lock lock(load.mutex);
    load.changed.wait(lock, [&] { return load.ended || load.rows.load(std::memory_order_acquire) >= wanted; });
    return load.rows.load(std::memory_order_acquire);
}

Status PixelStore::finish_load() {
    if (!load_) return ok_status();
    load_->unpace();
    load_->join();
    std::lock_guard lock(load_->mutex);
    if (!load_->error.empty()) return make_error(load_->error);
    return ok_status();
}

void PixelStore::stop_load() {
    if (!load_) return;
    load_->request_stop();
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

std::uint32_t PixelStore::decode_limit() const {
    if (!load_) return height_;
    return std::min(load_->decode_limit(), height_);
}

void PixelStore::discard_rows(std::uint32_t y_end) const {
    if (data_ == nullptr) return;
    y_end = std::min(y_end, height_);
    const std::size_t stride = static_cast<std::size_t>(width_) * 4;
    // Rows given back before were punched out already, up to the page they end in.
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::uint32_t before = load_ ? load_->given_back.load(std::memory_order_relaxed) : 0;
    if (y_end <= before) return;
    const std::size_t from = static_cast<std::size_t>(before) * stride / page * page;
    const auto [start, length] = whole_pages(data_ + from, static_cast<std::size_t>(y_end) * stride - from);
    if (length != 0) {
        if (mapping_ != nullptr) {
            // Punching the range out of the file drops its cached pages, dirty or not, and its
            // blocks; the part of it in the spill file is punched out of that.
            const auto offset = static_cast<std::uint64_t>(start - static_cast<const std::uint8_t*>(mapping_));
            const std::uint64_t end = offset + length;
            const std::uint64_t spill =
                load_ ? load_->spill_from.load(std::memory_order_acquire) : PixelStoreLoad::kNoSpill;
            bool punched = true;
            if (offset < std::min(end, spill)) {
                punched = ::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                                      static_cast<off_t>(std::min(end, spill) - offset)) == 0;
            }
            if (end > spill) {
                const std::uint64_t first = std::max(offset, spill);
                punched = ::fallocate(load_->spill_fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                      static_cast<off_t>(first), static_cast<off_t>(end - first)) == 0 &&
                          punched;
            }
            if (!punched) ::madvise(start, length, MADV_DONTNEED);
        } else if (heap_ != nullptr) {
            ::madvise(start, length, MADV_DONTNEED);
        }
    }
    // Only now may a paced decoder fill the room.
    if (load_) load_->give_back(y_end);
}

PixelStore PixelStoreBuilder::in_memory(std::uint32_t width, std::uint32_t height, PixelBuffer pixels) {
    PixelStore store;
    store.width_ = width;
    store.height_ = height;
    store.heap_size_ = pixels.size();
    store.data_ = pixels.data();
    store.heap_ = pixels.release();
    return store;
}

PixelStore PixelStoreBuilder::on_disk(std::uint32_t width, std::uint32_t height, ScratchFile cache, std::uint8_t* mapping) {
    PixelStore store;
    store.width_ = width;
    store.height_ = height;
    store.mapping_size_ = static_cast<std::size_t>(cache.bytes());
    store.fd_ = cache.take_fd();
    store.mapping_ = mapping;
    store.data_ = mapping;
    return store;
}

}  // namespace quorvelin
