/*
 * Encodes RGBA pixels as an in-memory PNG through libpng. encode_preview_png checks the channel
 * count and depth, then builds the encoder with callbacks that append output to a Sink and record
 * its error text there. It then runs write_all, whose setjmp catches the error callback's jump.
 */
#include "pixel_store/png_encode.h"

#include <csetjmp>
#include <cstdio>
#include <string>

#include <png.h>
#include <zlib.h>

namespace quorvelin {

namespace {

// Shared by the write and error callbacks: the vector receives every encoded byte, and message
// holds the last error text, cut to 255 characters.
struct Sink {
    std::vector<std::uint8_t>* out;
    char message[256];
};

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    sink->out->insert(sink->out->end(), data, data + length);
}

void flush_nothing(png_structp) {}

// libpng calls this on a fatal error; png_longjmp returns control to the setjmp in write_all,
// which then returns false.
void encode_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", message != nullptr ? message : "PNG error");
    png_longjmp(png, 1);
}

void encode_warning(png_structp, png_const_charp) {}

bool write_all(png_structp png, png_infop info, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
               int channels, int bit_depth, std::uint8_t* row) {
    // Nonzero only when encode_error jumps back here from one of the libpng calls below.
    if (setjmp(png_jmpbuf(png))) return false;
    // Indexed by channels, 1 to 4; entry 0 is never read because the caller rejects other counts
    // first.
    static const int color_types[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                       PNG_COLOR_TYPE_RGBA};
    png_set_IHDR(png, info, width, height, bit_depth, color_types[channels], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png, info);
    // The samples kept of each RGBA pixel: R; R, A; R, G, B; R, G, B, A.
    static const int kept[5][4] = {{}, {0}, {0, 3}, {0, 1, 2}, {0, 1, 2, 3}};
    const bool sixteen = bit_depth == 16;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* s = rgba + static_cast<std::size_t>(y) * width * 4;
        const std::uint8_t* source_row = s;
        // Four 8-bit channels already match the source layout, so those rows go to libpng
        // directly; every other case fills the row buffer.
        if (channels != 4 || sixteen) {
            std::uint8_t* d = row;
            for (std::uint32_t x = 0; x < width; ++x, s += 4) {
                for (int c = 0; c < channels; ++c) {
                    const std::uint8_t v = s[kept[channels][c]];
                    *d++ = v;
                    // For example, 0xAB is written as 0xAB 0xAB, which is 43947.
                    if (sixteen) *d++ = v;  // big-endian v * 257
                }
            }
            source_row = row;
        }
        png_write_row(png, source_row);
    }
    png_write_end(png, info);
    return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_preview_png(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                                             int channels, int bit_depth) {
    if (channels < 1 || channels > 4) return make_error("unsupported channel count");
    if (bit_depth != 8 && bit_depth != 16) return make_error("unsupported bit depth");
    std::vector<std::uint8_t> out;
    Sink sink{&out, {}};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, encode_error, encode_warning);
    if (png == nullptr) return make_error("cannot create the PNG encoder");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return make_error("cannot create the PNG encoder");
    }
    png_set_write_fn(png, &sink, write_bytes, flush_nothing);
    // One converted row: 100 pixels, 3 channels and 16 bits give 100 * 3 * 2 = 600 bytes.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * static_cast<std::size_t>(channels) *
                                  static_cast<std::size_t>(bit_depth / 8));
    const bool ok = write_all(png, info, rgba, width, height, channels, bit_depth, row.data());
    // Frees both structs whether or not the write succeeded; the output vector lives apart from
    // them.
    png_destroy_write_struct(&png, &info);
    // message was filled by encode_error before its jump.
    if (!ok) return make_error(sink.message);
    return out;
}

}  // namespace quorvelin
