#pragma once
// A synthetic map-like image for benchmarks: flat colour regions (land use blocks), a road grid
// with diagonal avenues, a winding river, labels-like dark specks and a light texture. Made
// row by row, so that images of hundreds of megapixels are written without holding them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvelin::bench {

struct MapImageParams {
    std::uint32_t width = 16384;
    std::uint32_t height = 12288;
    std::uint32_t seed = 1;
};

// Fills row y (width * 4 bytes, opaque RGBA).
void map_image_row(const MapImageParams& params, std::uint32_t y, std::uint8_t* rgba_row);

// The whole image as RGBA (for small sizes).
std::vector<std::uint8_t> make_map_rgba(const MapImageParams& params);

// Writes the image row by row. PNG: RGB (or RGBA with `alpha`), zlib level `level`, adaptive
// filters. JPEG: RGB at `quality`. Return an empty string on success, else the error.
std::string write_map_png(const std::filesystem::path& path, const MapImageParams& params, bool alpha = false,
                          int level = 3);
std::string write_map_jpeg(const std::filesystem::path& path, const MapImageParams& params, int quality = 90);

}  // namespace quorvelin::bench
