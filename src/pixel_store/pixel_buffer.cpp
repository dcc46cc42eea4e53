/*
 * Owns one private anonymous mapping of size_ bytes. A move hands the mapping over and leaves the
 * source empty. reset unmaps it, and release gives the pointer away without unmapping it. A
 * request for 0 bytes yields an empty buffer with a null data().
 */
#include "pixel_store/pixel_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <utility>

namespace quorvelin {

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
    // Without this check, a self-move would unmap the buffer's own mapping and then keep the freed
    // pointer.
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

PixelBuffer::~PixelBuffer() { reset(); }

void PixelBuffer::reset() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

std::uint8_t* PixelBuffer::release() {
    // Clearing the size along with the pointer means a later reset() or the destructor unmaps
    // nothing.
    size_ = 0;
    return std::exchange(data_, nullptr);
}

Result<PixelBuffer> PixelBuffer::allocate(std::uint64_t bytes) {
    PixelBuffer buffer;
    if (bytes == 0) return buffer;
    // A size beyond SIZE_MAX cannot reach mmap intact through the cast, so it is reported as a
    // failed allocation instead.
    void* p = bytes > SIZE_MAX ? MAP_FAILED
                               : ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return make_error("memory allocation of " + std::to_string(bytes) + " bytes failed");
    // Advice only: without transparent huge pages the buffer simply keeps small pages.
    if (bytes >= (std::uint64_t{2} << 20)) ::madvise(p, static_cast<std::size_t>(bytes), MADV_HUGEPAGE);
    buffer.data_ = static_cast<std::uint8_t*>(p);
    buffer.size_ = static_cast<std::size_t>(bytes);
    return buffer;
}

}  // namespace quorvelin
