#pragma once
// What a PNG file's chunk layout tells without decoding: its size from the header alone, and
// whether its compressed image data could hold the rows the header claims.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/result.h"
#include "pixel_store/pixel_store.h"

namespace quorvelin {

// The facts of a PNG header (IHDR).
struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int color_type = 0;
    int interlace = 0;
};

// Reads the signature and the IHDR chunk from the first bytes of a PNG file (at least 33 of
// them) and checks them as the decoder does (CRC, sizes from 1 to 2^31 - 1, depth and colour
// type). Fails with the decoder's words ("Not a PNG file", "Image width is zero in IHDR", ...).
Result<PngHeader> parse_png_header(const std::uint8_t* bytes, std::size_t size);

// The size from `file`'s header (read from its start); nothing else is read.
Result<ImageSize> png_header_size(std::FILE* file);

// Deflate turns one byte of compressed data into at most about 1032 bytes; a file whose image
// data (the IDAT chunks present in the file) is too short by that measure for the rows of its
// header is damaged. Reads the chunk headers of `file` from its start, skipping their data.
// Fails with "PNG image data too short: {} bytes of compressed data cannot hold {}×{} pixels".
Status png_check_data_length(std::FILE* file);

// The check itself: `compressed` bytes of image data for the header's image.
bool png_data_can_hold(const PngHeader& header, std::uint64_t compressed);

}  // namespace quorvelin
