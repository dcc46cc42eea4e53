#pragma once
// Heap memory for decoded pixels: an anonymous mapping, left untouched until the decoder writes
// it, on huge pages where the system allows (far fewer page faults for large images).

#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace quorvelin {

class PixelBuffer {
public:
    PixelBuffer() = default;
    PixelBuffer(PixelBuffer&& other) noexcept;
    PixelBuffer& operator=(PixelBuffer&& other) noexcept;
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;
    ~PixelBuffer();

    // Fails with "memory allocation of {bytes} bytes failed".
    static Result<PixelBuffer> allocate(std::uint64_t bytes);

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Frees the memory now.
    void reset();
    // Hands the mapping (size() bytes, to be freed with munmap) over to the caller.
    std::uint8_t* release();

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quorvelin
