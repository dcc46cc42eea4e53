/*
 * Builds a synthetic map image one row at a time from integer hashes of the pixel position and the
 * seed, so any row can be made on its own and comes out the same on every run. map_image_row is
 * the single source of pixels. make_map_rgba stacks its rows into one buffer. write_map_png and
 * write_map_jpeg feed its rows straight to libpng and libjpeg through a single reused row buffer
 * each, so the same params give the same picture in both formats.
 */
#include "map_image.h"

#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <memory>

#include <jpeglib.h>
#include <png.h>

namespace quorvelin::bench {

namespace {

// Xor-shifts alternate with multiplications by odd constants, and each of these steps can be
// undone, so distinct inputs always give distinct outputs while nearby inputs scatter widely.
std::uint32_t hash32(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Mixes two coordinates and the seed into one hash, so a different seed recolours the whole map.
std::uint32_t hash2(std::uint32_t a, std::uint32_t b, std::uint32_t seed) {
    return hash32(a * 0x9e3779b1U ^ hash32(b + seed * 0x85ebca77U));
}

// Muted land-use colours.
constexpr std::uint8_t kPalette[8][3] = {{236, 232, 220}, {205, 226, 190}, {222, 214, 196}, {245, 240, 228},
                                         {214, 226, 206}, {230, 220, 206}, {200, 214, 180}, {240, 228, 210}};

}  // namespace

void map_image_row(const MapImageParams& params, std::uint32_t y, std::uint8_t* out) {
    const double fy = static_cast<double>(y);
    // The river: a band around a sine curve, in columns.
    const double river_x = params.width * 0.45 + std::sin(fy / 900.0) * params.width * 0.08;
    // Land-use blocks are 512 columns by 384 rows. Each band of 384 rows shifts its block columns
    // by its own 0–96, so the borders do not line up between bands.
    const std::uint32_t block_y = y / 384;
    // Wobbly region borders: shift block columns per band of rows.
    const std::uint32_t wobble = hash2(block_y, 7, params.seed) % 97;
    // Main roads are the first 7 rows of each 384-row band; lanes are the first 2 rows of every
    // 96.
    const bool road_row = (y % 384) < 7;
    const bool minor_row = (y % 96) < 2;
    for (std::uint32_t x = 0; x < params.width; ++x, out += 4) {
        const std::uint32_t block_x = (x + wobble) / 512;
        const std::uint8_t* c = kPalette[hash2(block_x, block_y, params.seed) & 7];
        std::uint8_t r = c[0], g = c[1], b = c[2];
        const std::uint32_t xm = (x + wobble) % 512;
        const double dr = std::fabs(static_cast<double>(x) - river_x);
        // Diagonal avenues are 9-pixel stripes wherever (x + y) % 2048 < 9.
        const auto diag = (x + y) % 2048;
        // The order of these tests sets precedence: water over bank over roads over lanes over
        // specks over texture. The water band is 80 pixels wide (dr < 40), with a 4-pixel bank on
        // each side.
        if (dr < 40.0) {
            r = 170, g = 205, b = 235;  // water
        } else if (dr < 44.0) {
            r = 140, g = 170, b = 200;  // bank
        } else if (road_row || xm < 7 || diag < 9) {
            r = 255, g = 255, b = 255;  // roads
            // The first row of each road band is grey, so the main road has a darker edge.
            if (road_row && (y % 384) == 0) r = 180, g = 180, b = 180;
        } else if (minor_row || xm % 128 < 2) {
            r = 250, g = 248, b = 240;  // lanes
        } else if ((hash2(x >> 2, y >> 2, params.seed) & 1023) == 0) {
            r = 60, g = 60, b = 70;  // dark specks, like label glyphs
        } else {
            // Light texture: +-2 on every channel.
            const int n = static_cast<int>(hash2(x, y, params.seed) % 5) - 2;
            r = static_cast<std::uint8_t>(r + n);
            g = static_cast<std::uint8_t>(g + n);
            b = static_cast<std::uint8_t>(b + n);
        }
        out[0] = r;
        out[1] = g;
        out[2] = b;
        out[3] = 255;
    }
}

std::vector<std::uint8_t> make_map_rgba(const MapImageParams& params) {
    // Needs width·height·4 bytes at once: the default 16384×12288 takes 768 MiB, hence the
    // header's "for small sizes".
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(params.width) * params.height * 4);
    for (std::uint32_t y = 0; y < params.height; ++y) {
        map_image_row(params, y, rgba.data() + static_cast<std::size_t>(y) * params.width * 4);
    }
    return rgba;
}

namespace {

bool write_png_rows(png_structp png, png_infop info, std::FILE* f, const MapImageParams& params, bool alpha, int level,
                    std::uint8_t* rgba, std::uint8_t* rgb) {
    // libpng longjmps here on any error. Only raw pointers live in this frame, so the jump skips
    // no destructors, and the caller still frees the structs and closes the file.
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    // Lifts libpng's default caps on width and height to the format's maximum, so very wide test
    // images can be written.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_compression_level(png, level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_IHDR(png, info, params.width, params.height, 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < params.height; ++y) {
        map_image_row(params, y, rgba);
        if (!alpha) {
            for (std::uint32_t x = 0; x < params.width; ++x) {
                // Without alpha, each RGBA pixel is packed down to three bytes and the opaque
                // alpha byte is dropped.
                rgb[x * 3] = rgba[x * 4];
                rgb[x * 3 + 1] = rgba[x * 4 + 1];
                rgb[x * 3 + 2] = rgba[x * 4 + 2];
            }
        }
        png_write_row(png, alpha ? rgba : rgb);
    }
    png_write_end(png, info);
    return true;
}

}  // namespace

std::string write_map_png(const std::filesystem::path& path, const MapImageParams& params, bool alpha, int level) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return "cannot create " + path.string();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(params.width) * 4);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(params.width) * 3);
    const bool ok = write_png_rows(png, info, f, params, alpha, level, rgba.data(), rgb.data());
    // Runs whether or not the rows were written. The fclose result is checked too, since a failing
    // flush of buffered data only shows up there.
    png_destroy_write_struct(&png, &info);
    const bool closed = std::fclose(f) == 0;
    return ok && closed ? std::string() : "PNG write failed: " + path.string();
}

std::string write_map_jpeg(const std::filesystem::path& path, const MapImageParams& params, int quality) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return "cannot create " + path.string();
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);  // a failure here ends the benchmark program
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = params.width;
    cinfo.image_height = params.height;
    // JCS_EXT_RGBA (a libjpeg-turbo colour space) lets the encoder read the RGBA rows directly and
    // skip the fourth byte, so no RGB copy is needed as in the PNG path.
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(params.width) * 4);
    // jpeg_write_scanlines advances next_scanline, which doubles as the row number y passed to
    // map_image_row.
    while (cinfo.next_scanline < cinfo.image_height) {
        map_image_row(params, cinfo.next_scanline, row.data());
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fclose(f) == 0 ? std::string() : "JPEG write failed: " + path.string();
}

}  // namespace quorvelin::bench
