#pragma once
// A libpng reader that delivers 8-bit RGBA rows one at a time.
// Palette and grey images of fewer than 8 bits are expanded, a transparency chunk becomes the
// alpha channel, 16-bit samples are reduced to their high byte, grey becomes (v, v, v) and an
// image without alpha gets A = 255. The image may be up to 2^31 - 1 pixels per side (libpng's
// own default limit of 1,000,000 is lifted). The chunk CRCs are checked; zlib's Adler-32 of
// the image data is not.

#include <cstdint>
#include <cstdio>
#include <string>

#include <png.h>

#include "common/result.h"

namespace quorvelin {

// Colour facts of a source image before its conversion to 8-bit RGBA.
struct SourceColor {
    bool gray = false;
    bool alpha = false;
    bool sixteen_bit = false;
};

class PngRowReader {
public:
    PngRowReader() = default;
    PngRowReader(const PngRowReader&) = delete;
    PngRowReader& operator=(const PngRowReader&) = delete;
    ~PngRowReader();

    // Reads the signature and the header from `file` (not owned, positioned at the start) and
    // sets up the conversion to RGBA. Fails with the decoder's text.
    Status open(std::FILE* file);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    bool interlaced() const { return passes_ > 1; }
    const SourceColor& source() const { return source_; }

    // The next row of width * 4 bytes (non-interlaced images). Fails with the decoder's text.
    Status read_row(std::uint8_t* rgba_row);

    // The whole image, interlaced or not, into rows `rgba` (width * 4 bytes each, no gaps).
    Status read_image(std::uint8_t* rgba);

private:
    bool setup(std::FILE* file);
    bool read_row_raw(std::uint8_t* row);
    bool read_pass_raw(std::uint8_t* rgba);
    Error failure() const;

    friend void png_row_reader_error(png_structp png, png_const_charp message);

    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    int passes_ = 1;
    SourceColor source_;
    char message_[256] = {};
};

}  // namespace quorvelin
