#pragma once
// What decoding an image holds in this process's memory besides its pixel store, read from its
// header before anything of its size is allocated, and the checks that refuse a decode the
// process's memory or the temporary folder cannot hold, with a clear text instead of a kill.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "common/result.h"
#include "pixel_store/image_reader.h"

namespace quorvelin {

// The bytes the decoder of the image in `file` (read from its start; the format `format`) holds
// at its peak besides the pixel store: a PNG's row buffers, a multi-scan JPEG's coefficients
// of the whole image, a WebP file read whole and, when lossless, its whole image at four bytes
// a pixel (with alpha, a plane of one byte a pixel), a GIF's line. Fails with the library's
// text when the header cannot be read.
Result<std::uint64_t> decoder_memory(std::FILE* file, ImageFormat format, std::uint32_t width, std::uint32_t height);

// The same for the file at `path`; 0 when it cannot be read (the decode then fails itself,
// with its own text).
std::uint64_t decoder_memory(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height);

// Fails, when `need` bytes are more than the `room` known, with
// "图片过大，无法在当前内存中解码：{w}×{h}，解码需要约 {need} MB，当前可用约 {room} MB".
Status check_decode_fits(std::uint32_t width, std::uint32_t height, std::uint64_t need,
                         std::optional<std::uint64_t> room);

// Fails, when a temporary file of `bytes` is more than the `free_space` known, before anything
// is written, with "临时目录空间不足：需要约 {bytes} MB，可用约 {free} MB".
Status check_temp_space(std::uint64_t bytes, std::optional<std::uint64_t> free_space);

}  // namespace quorvelin
