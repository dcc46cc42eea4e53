#pragma once
// Resizing an RGBA image for the preview: where an axis shrinks, each output pixel is the
// average of the source area it covers (fractional edges weighted by their coverage); where it
// grows, neighbouring source pixels are interpolated linearly. The two axes are separable.
// Straight alpha: channels are averaged independently.

#include <cstdint>
#include <vector>

namespace quorvelin {

// `src` holds src_w * src_h RGBA pixels; returns dst_w * dst_h RGBA pixels. Works one source
// row at a time: memory beyond the output is a few rows of dst_w floats.
std::vector<std::uint8_t> resize_rgba(const std::uint8_t* src, std::uint32_t src_w, std::uint32_t src_h,
                                      std::uint32_t dst_w, std::uint32_t dst_h);

}  // namespace quorvelin
