#pragma once
// Encoding 8-bit pixels as a PNG file in memory, with fast compression and adaptive filtering.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvelin {

// `rgba` holds width * height RGBA pixels; the file keeps `channels` of them: 1 grey (from R),
// 2 grey and alpha, 3 RGB, 4 RGBA, with 8 or 16 bits per sample (a 16-bit sample is the 8-bit
// value scaled by 257). Fails with the encoder's text.
Result<std::vector<std::uint8_t>> encode_preview_png(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                                             int channels, int bit_depth = 8);


}  // namespace quorvelin
