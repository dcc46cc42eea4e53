/*
 * Validates a PNG's signature and IHDR chunk from raw bytes, reporting failures in the decoder's
 * own words. It also checks whether the file's IDAT chunks are long enough to inflate to the pixel
 * bytes the header claims. Both file functions seek to the start and parse the first 33 bytes
 * through parse_png_header. png_check_data_length then walks the chunk headers by seeking,
 * skipping their data, until png_data_can_hold accepts the running total.
 */
#include "pixel_store/png_header.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <zlib.h>

#include "common/errno_text.h"

namespace quorvelin {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// 33 bytes, the least a valid file starts with, since IHDR must be its first chunk.
constexpr std::size_t kHeaderBytes = 8 + 8 + 13 + 4;  // signature, IHDR length and type, data, CRC
// 2^31 - 1, the largest side the format allows.
constexpr std::uint32_t kMaxSide = 0x7fffffffu;
// Deflate's largest expansion: a 258-byte match coded in two bits.
constexpr std::uint64_t kDeflateMaxRatio = 1032;

std::uint32_t be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// Colour types 0 grey, 2 RGB, 3 palette, 4 grey with alpha and 6 RGBA each allow their own depths;
// any other type is rejected.
bool depth_allowed(int color_type, int depth) {
    switch (color_type) {
        case 0:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6:
            return depth == 8 || depth == 16;
        default:
            return false;
    }
}

// Samples per stored pixel; a palette pixel is one index, so types 0 and 3 both give 1.
int channels(int color_type) {
    switch (color_type) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;
    }
}

}  // namespace

Result<PngHeader> parse_png_header(const std::uint8_t* bytes, std::size_t size) {
    if (size < 8 || std::memcmp(bytes, kSignature, 8) != 0) {
        // The decoder's words for a short file and for a wrong signature.
        if (size < 8 && std::memcmp(bytes, kSignature, size) == 0) return make_error("Read Error");
        return make_error("Not a PNG file");
    }
    if (size < kHeaderBytes) return make_error("Read Error");
    const std::uint8_t* chunk = bytes + 8;
    if (std::memcmp(chunk + 4, "IHDR", 4) != 0) return make_error("Missing IHDR before IDAT");
    if (be32(chunk) != 13) return make_error("IHDR: invalid");
    const std::uint8_t* data = chunk + 8;
    // The CRC covers the chunk type and its 13 data bytes but not the length, and is stored right
    // after the data.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), chunk + 4, 4 + 13);
    if (crc != be32(data + 13)) return make_error("IHDR: CRC error");
    PngHeader h;
    h.width = be32(data);
    h.height = be32(data + 4);
    h.bit_depth = data[8];
    h.color_type = data[9];
    h.interlace = data[12];
    if (h.width == 0) return make_error("Image width is zero in IHDR");
    if (h.height == 0) return make_error("Image height is zero in IHDR");
    if (h.width > kMaxSide) return make_error("Invalid image width in IHDR");
    if (h.height > kMaxSide) return make_error("Invalid image height in IHDR");
    if (!depth_allowed(h.color_type, h.bit_depth)) {
        return make_error("Invalid color type/bit depth combination in IHDR");
    }
    if (data[10] != 0) return make_error("Unknown compression method in IHDR");
    if (data[11] != 0) return make_error("Unknown filter method in IHDR");
    if (h.interlace > 1) return make_error("Unknown interlace method in IHDR");
    return h;
}

// A file shorter than 33 bytes gives a short count, which parse_png_header turns into its error.
Result<ImageSize> png_header_size(std::FILE* file) {
    std::uint8_t bytes[kHeaderBytes];
    if (std::fseek(file, 0, SEEK_SET) != 0) return make_error("Read Error");
    const std::size_t n = std::fread(bytes, 1, sizeof bytes, file);
    auto header = parse_png_header(bytes, n);
    if (!header) return std::move(header).take_error();
    return ImageSize{header->width, header->height};
}

// For 1000×1000 8-bit RGBA, raw is 32,000,000 bits / 8 = 4,000,000 bytes. 3874 compressed bytes
// allow 3,998,992 and fail; 3875 allow 4,000,024 and pass. The 128-bit arithmetic keeps width *
// height * 64 from overflowing.
bool png_data_can_hold(const PngHeader& header, std::uint64_t compressed) {
    // The unfiltered pixel bits alone, without the filter byte of each row: less than what
    // any interlaced or plain layout inflates to.
    const unsigned __int128 bits = static_cast<unsigned __int128>(header.width) * header.height *
                                   static_cast<unsigned>(channels(header.color_type) * header.bit_depth);
    const unsigned __int128 raw = bits / 8;
    // The 1024-byte allowance lets tiny images pass with nothing counted: 16×16 RGBA at 8 bits is
    // exactly 1024 bytes.
    const unsigned __int128 most = static_cast<unsigned __int128>(compressed) * kDeflateMaxRatio + 1024;
    return raw <= most;
}

Status png_check_data_length(std::FILE* file) {
    std::uint8_t head[kHeaderBytes];
    if (std::fseek(file, 0, SEEK_SET) != 0) return make_error("Read Error");
    auto header = parse_png_header(head, std::fread(head, 1, sizeof head, file));
    if (!header) return std::move(header).take_error();

    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0) return make_error(errno_text(errno));
    const std::uint64_t file_size = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t at = kHeaderBytes;
    std::uint64_t compressed = 0;
    // Chunk by chunk until the data suffices, IEND, or the end of the file.
    while (!png_data_can_hold(*header, compressed) && at + 8 <= file_size) {
        std::uint8_t chunk[8];
        // A failed seek or a short chunk header ends the walk with what has been counted so far.
        if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 || std::fread(chunk, 1, 8, file) != 8) break;
        const std::uint64_t length = be32(chunk);
        // A truncated last chunk counts only the bytes actually present in the file.
        const std::uint64_t present = std::min<std::uint64_t>(length, file_size - (at + 8));
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0) compressed += present;
        if (std::memcmp(chunk + 4, "IEND", 4) == 0) break;
        // Steps over the length, type, data and CRC; a length running past the file ends the loop
        // at its condition.
        at += 8 + length + 4;
    }
    // Passes as soon as enough data is counted, otherwise after IEND or at the end of the file.
    if (png_data_can_hold(*header, compressed)) return ok_status();
    return make_error("PNG image data too short: " + std::to_string(compressed) +
                      " bytes of compressed data cannot hold " + std::to_string(header->width) + "×" +
                      std::to_string(header->height) + " pixels");
}

}  // namespace quorvelin
