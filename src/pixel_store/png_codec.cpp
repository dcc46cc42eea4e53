/*
 * Decodes a whole PNG into the caller's RGBA buffer, failing when its header size differs from the
 * expected width and height, and returns the source's colour description.
 */
#include "pixel_store/codecs.h"

namespace quorvelin {

Result<SourceColor> png_decode_rgba(std::FILE* file, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
    PngRowReader png;
    if (auto s = png.open(file); !s) return std::move(s).take_error();
    if (png.width() != width || png.height() != height) return size_mismatch(png.width(), png.height(), width, height);
    if (auto s = png.read_image(rgba); !s) return std::move(s).take_error();
    return png.source();
}

}  // namespace quorvelin
