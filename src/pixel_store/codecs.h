#pragma once
// The per-format decoders behind image_reader.h. Each reads from an open file positioned at its
// start and fails with the library's text.

#include <cstdint>
#include <cstdio>

#include "common/result.h"
#include "pixel_store/pixel_store.h"
#include "pixel_store/png_rows.h"

namespace quorvelin {

Result<SourceColor> png_decode_rgba(std::FILE* file, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);

Result<ImageSize> jpeg_read_size(std::FILE* file);
Result<SourceColor> jpeg_decode_rgba(std::FILE* file, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);

Result<ImageSize> webp_read_size(std::FILE* file);
Result<SourceColor> webp_decode_rgba(std::FILE* file, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);

Result<ImageSize> gif_read_size(std::FILE* file);
Result<SourceColor> gif_decode_rgba(std::FILE* file, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);

// "image size changed while reading: {w}x{h} instead of {width}x{height}"
Error size_mismatch(std::uint32_t w, std::uint32_t h, std::uint32_t width, std::uint32_t height);

}  // namespace quorvelin
