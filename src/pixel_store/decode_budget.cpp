#include "pixel_store/decode_budget.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include <webp/decode.h>

#include "common/errno_text.h"
#include "common/text.h"
#include "pixel_store/jpeg_rows.h"
#include "pixel_store/png_header.h"

namespace quorvelin {

namespace {

// The pieces a streamed image is written to its temporary file through: three of 8 MiB.
constexpr std::uint64_t kStreamPieces = std::uint64_t{3} * (8u << 20);

std::uint64_t png_channels(int color_type) {
    switch (color_type) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;
    }
}

Result<std::uint64_t> png_memory(std::FILE* file) {
    std::uint8_t head[33];
    const std::size_t n = std::fread(head, 1, sizeof head, file);
    auto header = parse_png_header(head, n);
    if (!header) return std::move(header).take_error();
    // The decoder's two rows as stored (this one and the one before, for the filters).
    const std::uint64_t raw = (std::uint64_t{header->width} * png_channels(header->color_type) * header->bit_depth + 7) / 8 + 1;
    const std::uint64_t rgba = std::uint64_t{header->width} * 4;
    // A wide row stays as stored; any other is converted to RGBA by the decoder, into its own
    // buffer and then the caller's.
    const bool wide = header->interlace == 0 && rgba > kPngWideRowBytes;
    const std::uint64_t rows = wide ? 3 * raw : 2 * raw + 2 * rgba;
    return rows + kStreamPieces;
}

Result<std::uint64_t> jpeg_memory(std::FILE* file, std::uint32_t width) {
    JpegRowReader jpeg;
    if (Status s = jpeg.open(file); !s) return std::move(s).take_error();
    // Beside the coefficients, a few rows of samples for the colour conversion and upsampling.
    return jpeg.whole_image_bytes() + std::uint64_t{32} * width * 4 + kStreamPieces;
}

Result<std::uint64_t> webp_memory(std::FILE* file, std::uint32_t width, std::uint32_t height) {
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0) return make_error(errno_text(errno));
    std::vector<std::uint8_t> head(4096);
    head.resize(std::fread(head.data(), 1, head.size(), file));
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(head.data(), head.size(), &features) != VP8_STATUS_OK) {
        return make_error("WebP header cannot be read");
    }
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // The lossless decoder keeps the whole image as 32-bit pixels; the lossy one a plane for
    // its alpha channel, and a cache of a few macroblock rows.
    const std::uint64_t image = features.format == 2 ? pixels * 4 : (features.has_alpha ? pixels : 0);
    return static_cast<std::uint64_t>(info.st_size) + image + std::uint64_t{64} * width * 4;
}

std::string megabytes_text(std::uint64_t bytes) { return std::to_string((bytes + (1u << 19)) >> 20); }

}  // namespace

Result<std::uint64_t> decoder_memory(std::FILE* file, ImageFormat format, std::uint32_t width, std::uint32_t height) {
    if (std::fseek(file, 0, SEEK_SET) != 0) return make_error(errno_text(errno));
    switch (format) {
        case ImageFormat::png:
            return png_memory(file);
        case ImageFormat::jpeg:
            return jpeg_memory(file, width);
        case ImageFormat::webp:
            return webp_memory(file, width, height);
        case ImageFormat::gif:
            // One line of indices beside the store the frame is drawn into.
            return std::uint64_t{width} + (1u << 20);
        case ImageFormat::unknown:
            break;
    }
    return make_error("The image format could not be determined");
}

std::uint64_t decoder_memory(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
    auto reader = open_image_reader(path);
    if (!reader) return 0;
    auto need = decoder_memory(reader->file.get(), reader->format, width, height);
    return need ? need.value() : 0;
}

Status check_decode_fits(std::uint32_t width, std::uint32_t height, std::uint64_t need,
                         std::optional<std::uint64_t> room) {
    if (!room || need <= *room) return ok_status();
    return make_error(fill_placeholders("图片过大，无法在当前内存中解码：{}×{}，解码需要约 {} MB，当前可用约 {} MB",
                                        {std::to_string(width), std::to_string(height), megabytes_text(need),
                                         megabytes_text(*room)}));
}

Status check_temp_space(std::uint64_t bytes, std::optional<std::uint64_t> free_space) {
    if (!free_space || bytes <= *free_space) return ok_status();
    return make_error(fill_placeholders("临时目录空间不足：需要约 {} MB，可用约 {} MB",
                                        {megabytes_text(bytes), megabytes_text(*free_space)}));
}

}  // namespace quorvelin
