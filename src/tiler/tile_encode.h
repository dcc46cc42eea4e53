#pragma once
// Tile images encoded into memory: PNG (8-bit RGBA, fastest deflate, adaptive filters),
// baseline JPEG (flattened onto white, 4:4:4) and lossless WebP (colour under transparent
// pixels kept).

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvelin {

enum class TileFormat { png, jpeg, webp };

// The `format` option, lower-cased: "jpg"/"jpeg" JPEG, "webp" WebP, anything else PNG.
TileFormat tile_format(std::string_view format_option);
// "png", "jpg" or "webp".
std::string_view tile_extension(TileFormat format);
std::string_view tile_extension(std::string_view format_option);

// libwebp's lossless effort used for tiles (0 fastest .. 100 smallest) and its method.
inline constexpr float kWebpLosslessQuality = 0.0f;
inline constexpr int kWebpMethod = 0;

// Encodes a T x T straight-alpha RGBA tile; `out` is replaced by the file's bytes. The
// failure text is the codec's own.
Status encode_png(const std::uint8_t* rgba, std::uint32_t tile_size, std::vector<std::uint8_t>& out);
Status encode_jpeg(const std::uint8_t* rgba, std::uint32_t tile_size, std::uint8_t quality, std::vector<std::uint8_t>& out);
Status encode_webp(const std::uint8_t* rgba, std::uint32_t tile_size, std::vector<std::uint8_t>& out);
Status encode_tile(TileFormat format, const std::uint8_t* rgba, std::uint32_t tile_size, std::uint8_t jpeg_quality,
                   std::vector<std::uint8_t>& out);

// The memory one worker keeps for encoding T x T tiles, at its peak, besides the tile itself:
// the filtered rows, the deflate state and the file for PNG; the flattened pixels, the codec's
// state and the file for JPEG; the lossless encoder's working images for WebP. Measured, and
// rounded up.
std::uint64_t encoder_memory(TileFormat format, std::uint32_t tile_size);

// One pixel flattened onto white for JPEG: X = A/255, w = (1 - X) * 255; R' = X*R + w,
// G' = X*G + w, B' = w + X*B, rounded half away from zero and capped at 255.
void flatten_on_white(const std::uint8_t* rgba, std::uint8_t* rgb);

}  // namespace quorvelin
