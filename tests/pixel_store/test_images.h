#pragma once
// Small image files written by the tests themselves.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace quorvelin::testing {

struct PngParams {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int color_type = 6;  // PNG_COLOR_TYPE_*
    int bit_depth = 8;
    bool interlaced = false;
    // Packed rows as libpng expects them (16-bit samples big-endian).
    std::vector<std::uint8_t> rows;
    std::vector<std::uint8_t> palette;  // RGB triples
    std::vector<std::uint8_t> trns;     // palette alphas
};
void write_png(const std::filesystem::path& path, const PngParams& params);

// RGB (3 bytes per pixel), grey (1 byte) or CMYK (4 bytes, Adobe convention: 255 = no ink) rows;
// progressive: several scans instead of one.
void write_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, int components,
                const std::vector<std::uint8_t>& pixels, int quality = 95, bool progressive = false);

void write_webp_lossless(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                         const std::vector<std::uint8_t>& rgba);

struct GifParams {
    int screen_width = 0;
    int screen_height = 0;
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<std::uint8_t> palette;  // RGB triples, a power of two of them
    std::vector<std::uint8_t> indices;  // width * height
    int transparent = -1;
};
void write_gif(const std::filesystem::path& path, const GifParams& params);

void write_text(const std::filesystem::path& path, const std::string& text);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace quorvelin::testing
