/*
 * Reads a JPEG's size and decodes it whole through JpegRowReader. Each call opens its own reader
 * on the given file, so decoding parses the header again.
 */
#include "pixel_store/codecs.h"
#include "pixel_store/jpeg_rows.h"

namespace quorvelin {

Result<ImageSize> jpeg_read_size(std::FILE* file) {
    JpegRowReader jpeg;
    if (auto s = jpeg.open(file); !s) return std::move(s).take_error();
    return ImageSize{jpeg.width(), jpeg.height()};
}

// Row by row straight into the destination.
Result<SourceColor> jpeg_decode_rgba(std::FILE* file, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
    JpegRowReader jpeg;
    if (auto s = jpeg.open(file); !s) return std::move(s).take_error();
    // The destination was sized for width × height, so a header that now differs is refused before
    // any row is written.
    if (jpeg.width() != width || jpeg.height() != height) return size_mismatch(jpeg.width(), jpeg.height(), width, height);
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    for (std::uint32_t y = 0; y < height; ++y) {
        if (auto s = jpeg.read_row(rgba + y * stride); !s) return std::move(s).take_error();
    }
    return jpeg.source();
}

}  // namespace quorvelin
