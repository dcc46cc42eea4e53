#pragma once
// A libpng reader that delivers 8-bit RGBA rows one at a time.
// Palette and grey images of fewer than 8 bits are expanded, a transparency chunk becomes the
// alpha channel, 16-bit samples are reduced to their high byte, grey becomes (v, v, v) and an
// image without alpha gets A = 255. The image may be up to 2^31 - 1 pixels per side (libpng's
// own default limit of 1,000,000 is lifted). The chunk CRCs are checked; zlib's Adler-32 of
// the image data is not.
// A non-interlaced image whose RGBA rows are wider than a limit is read as stored and converted
// here, a part of a row at a time if the caller wishes: the decoder then never holds a row at
// four bytes a pixel (a 1-bit row of 2^28 pixels is 32 MiB as stored, 1 GiB as RGBA).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <png.h>

#include "common/result.h"

namespace quorvelin {

// RGBA rows of more bytes than this are converted by the reader itself (see above).
inline constexpr std::uint64_t kPngWideRowBytes = std::uint64_t{8} << 20;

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
    // sets up the conversion to RGBA: its own for a non-interlaced image whose RGBA rows are
    // wider than `wide_row_bytes`. Fails with the decoder's text.
    Status open(std::FILE* file, std::uint64_t wide_row_bytes = kPngWideRowBytes);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    bool interlaced() const { return passes_ > 1; }
    const SourceColor& source() const { return source_; }

    // Whether rows are read as stored and converted by the reader.
    bool converts_rows() const { return convert_; }

    // The next row of width * 4 bytes (non-interlaced images). Fails with the decoder's text.
    Status read_row(std::uint8_t* rgba_row);
    // The next row, kept in the reader (as stored when it converts rows, else as RGBA) for
    // pixels(). Non-interlaced images; fails with the decoder's text.
    Status next_row();
    // Pixels x .. x + n - 1 of the row from next_row() into `rgba`, 4 bytes each.
    void pixels(std::uint32_t x, std::uint32_t n, std::uint8_t* rgba) const;

    // The whole image, interlaced or not, into rows `rgba` (width * 4 bytes each, no gaps).
    Status read_image(std::uint8_t* rgba);

private:
    bool setup(std::FILE* file, std::uint64_t wide_row_bytes);
    void keep_colours();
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
    // Rows converted here: the stored layout, and the colours it maps to.
    bool convert_ = false;
    int color_type_ = 0;
    int bit_depth_ = 8;
    std::uint8_t palette_[256][4] = {};  // RGBA of each index; alpha from the tRNS chunk
    bool has_key_ = false;               // grey or RGB: the tRNS colour is transparent
    std::uint16_t key_[3] = {};          // its samples (grey in key_[0]), at the stored depth
    std::vector<std::uint8_t> row_;      // the row of next_row()
};

}  // namespace quorvelin
