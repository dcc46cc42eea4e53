#include "pixel_store/png_rows.h"

#include <csetjmp>
#include <cstring>

namespace quorvelin {

// Keeps the decoder's text and leaves through the jump buffer of the call in progress.
void png_row_reader_error(png_structp png, png_const_charp message) {
    auto* reader = static_cast<PngRowReader*>(png_get_error_ptr(png));
    std::snprintf(reader->message_, sizeof reader->message_, "%s", message != nullptr ? message : "PNG error");
    png_longjmp(png, 1);
}

namespace {
void png_ignore_warning(png_structp, png_const_charp) {}
}  // namespace

PngRowReader::~PngRowReader() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
}

Error PngRowReader::failure() const { return make_error(message_[0] != '\0' ? message_ : "PNG error"); }

// Every libpng call that may fail runs in a function of its own with setjmp at its top and
// nothing but plain values alive across it.
bool PngRowReader::setup(std::FILE* file, std::uint64_t wide_row_bytes) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_init_io(png_, file);
    // The format allows 2^31 - 1 pixels per side; libpng refuses more than 1,000,000 by default.
    png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // Every chunk's CRC already guards the compressed data; zlib's own Adler-32 over the
    // inflated bytes would cost about a quarter of the inflate time again.
    png_set_option(png_, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_read_info(png_, info_);

    png_uint_32 w = 0, h = 0;
    int bit_depth = 0, color_type = 0, interlace = 0;
    png_get_IHDR(png_, info_, &w, &h, &bit_depth, &color_type, &interlace, nullptr, nullptr);
    const bool has_trns = png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
    source_.gray = (color_type & PNG_COLOR_MASK_COLOR) == 0;
    source_.alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 || has_trns;
    source_.sixteen_bit = bit_depth == 16;

    convert_ = interlace == PNG_INTERLACE_NONE && static_cast<std::uint64_t>(w) * 4 > wide_row_bytes;
    if (convert_) {
        // Rows as stored; keep_colours() says how they become RGBA.
        color_type_ = color_type;
        bit_depth_ = bit_depth;
        keep_colours();
        png_read_update_info(png_, info_);
        row_.resize(png_get_rowbytes(png_, info_));
    } else {
        png_set_expand(png_);
        png_set_strip_16(png_);
        if (source_.gray) png_set_gray_to_rgb(png_);
        if (!source_.alpha) png_set_add_alpha(png_, 0xff, PNG_FILLER_AFTER);
        passes_ = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);
        if (png_get_rowbytes(png_, info_) != static_cast<png_size_t>(w) * 4 || png_get_channels(png_, info_) != 4 ||
            png_get_bit_depth(png_, info_) != 8) {
            png_error(png_, "unexpected row layout after conversion to RGBA");
        }
    }
    width_ = w;
    height_ = h;
    return true;
}

// The colours of the conversion to RGBA, as the decoder's own expansion takes them: palette
// entries past the palette are black, indices past the tRNS chunk opaque; a grey or RGB tRNS
// colour is compared at the stored depth (its bits above a low depth ignored).
void PngRowReader::keep_colours() {
    png_bytep trans_alpha = nullptr;
    int num_trans = 0;
    png_color_16p trans_color = nullptr;
    const bool has_trns = png_get_tRNS(png_, info_, &trans_alpha, &num_trans, &trans_color) != 0;
    for (auto& entry : palette_) entry[3] = 255;
    if (color_type_ == PNG_COLOR_TYPE_PALETTE) {
        png_colorp colours = nullptr;
        int count = 0;
        if (png_get_PLTE(png_, info_, &colours, &count) != 0) {
            for (int i = 0; i < count && i < 256; ++i) {
                palette_[i][0] = colours[i].red;
                palette_[i][1] = colours[i].green;
                palette_[i][2] = colours[i].blue;
            }
        }
        if (has_trns && trans_alpha != nullptr) {
            for (int i = 0; i < num_trans && i < 256; ++i) palette_[i][3] = trans_alpha[i];
        }
        return;
    }
    if (!has_trns || trans_color == nullptr || (color_type_ & PNG_COLOR_MASK_ALPHA) != 0) return;
    const std::uint16_t mask = bit_depth_ == 16 ? 0xffff : static_cast<std::uint16_t>((1u << bit_depth_) - 1);
    has_key_ = true;
    if (color_type_ == PNG_COLOR_TYPE_GRAY) {
        key_[0] = trans_color->gray & mask;
    } else {
        key_[0] = trans_color->red & mask;
        key_[1] = trans_color->green & mask;
        key_[2] = trans_color->blue & mask;
    }
}

Status PngRowReader::open(std::FILE* file, std::uint64_t wide_row_bytes) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, png_row_reader_error, png_ignore_warning);
    if (png_ == nullptr) return make_error("cannot create the PNG decoder");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return make_error("cannot create the PNG decoder");
    if (!setup(file, wide_row_bytes)) return failure();
    return ok_status();
}

bool PngRowReader::read_row_raw(std::uint8_t* row) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_row(png_, row, nullptr);
    return true;
}

Status PngRowReader::read_row(std::uint8_t* rgba_row) {
    if (convert_) {
        if (Status s = next_row(); !s) return s;
        pixels(0, width_, rgba_row);
        return ok_status();
    }
    if (!read_row_raw(rgba_row)) return failure();
    return ok_status();
}

Status PngRowReader::next_row() {
    if (row_.empty()) row_.resize(static_cast<std::size_t>(width_) * 4);
    if (!read_row_raw(row_.data())) return failure();
    return ok_status();
}

namespace {

// Sample i of a row of `depth`-bit samples (1, 2, 4 or 8), most significant bits first.
inline unsigned low_depth_sample(const std::uint8_t* row, std::uint64_t i, int depth) {
    const std::uint64_t bit = i * static_cast<unsigned>(depth);
    const unsigned shift = 8 - static_cast<unsigned>(depth) - static_cast<unsigned>(bit & 7);
    return (row[bit >> 3] >> shift) & ((1u << depth) - 1);
}

inline unsigned sample16(const std::uint8_t* row, std::uint64_t i) {
    return (static_cast<unsigned>(row[2 * i]) << 8) | row[2 * i + 1];
}

}  // namespace

void PngRowReader::pixels(std::uint32_t x, std::uint32_t n, std::uint8_t* out) const {
    const std::uint8_t* row = row_.data();
    if (!convert_) {
        std::memcpy(out, row + static_cast<std::size_t>(x) * 4, static_cast<std::size_t>(n) * 4);
        return;
    }
    const std::uint64_t end = std::uint64_t{x} + n;
    const bool deep = bit_depth_ == 16;
    switch (color_type_) {
        case PNG_COLOR_TYPE_PALETTE:
            for (std::uint64_t i = x; i < end; ++i, out += 4) {
                const unsigned index = bit_depth_ == 8 ? row[i] : low_depth_sample(row, i, bit_depth_);
                std::memcpy(out, palette_[index], 4);
            }
            break;
        case PNG_COLOR_TYPE_GRAY: {
            // Low depths are scaled to 8 bits as the decoder does: 1 bit by 255, 2 by 85, 4 by 17.
            const unsigned scale = bit_depth_ >= 8 ? 1 : 255u / ((1u << bit_depth_) - 1);
            for (std::uint64_t i = x; i < end; ++i, out += 4) {
                const unsigned v = deep ? sample16(row, i) : bit_depth_ == 8 ? row[i] : low_depth_sample(row, i, bit_depth_);
                const auto grey = static_cast<std::uint8_t>(deep ? v >> 8 : v * scale);
                out[0] = out[1] = out[2] = grey;
                out[3] = has_key_ && v == key_[0] ? 0 : 255;
            }
            break;
        }
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            for (std::uint64_t i = x; i < end; ++i, out += 4) {
                const std::uint8_t* p = row + i * (deep ? 4 : 2);
                out[0] = out[1] = out[2] = p[0];
                out[3] = p[deep ? 2 : 1];
            }
            break;
        case PNG_COLOR_TYPE_RGB:
            for (std::uint64_t i = x; i < end; ++i, out += 4) {
                if (deep) {
                    const unsigned r = sample16(row, 3 * i), g = sample16(row, 3 * i + 1), b = sample16(row, 3 * i + 2);
                    out[0] = static_cast<std::uint8_t>(r >> 8);
                    out[1] = static_cast<std::uint8_t>(g >> 8);
                    out[2] = static_cast<std::uint8_t>(b >> 8);
                    out[3] = has_key_ && r == key_[0] && g == key_[1] && b == key_[2] ? 0 : 255;
                } else {
                    const std::uint8_t* p = row + 3 * i;
                    out[0] = p[0];
                    out[1] = p[1];
                    out[2] = p[2];
                    out[3] = has_key_ && p[0] == key_[0] && p[1] == key_[1] && p[2] == key_[2] ? 0 : 255;
                }
            }
            break;
        default:  // RGBA
            if (!deep) {
                std::memcpy(out, row + static_cast<std::size_t>(x) * 4, static_cast<std::size_t>(n) * 4);
                break;
            }
            for (std::uint64_t i = x; i < end; ++i, out += 4) {
                const std::uint8_t* p = row + i * 8;
                out[0] = p[0];
                out[1] = p[2];
                out[2] = p[4];
                out[3] = p[6];
            }
            break;
    }
}

bool PngRowReader::read_pass_raw(std::uint8_t* rgba) {
    if (setjmp(png_jmpbuf(png_))) return false;
    const std::size_t stride = static_cast<std::size_t>(width_) * 4;
    for (std::uint32_t y = 0; y < height_; ++y) png_read_row(png_, rgba + y * stride, nullptr);
    return true;
}

Status PngRowReader::read_image(std::uint8_t* rgba) {
    if (convert_) {
        const std::size_t stride = static_cast<std::size_t>(width_) * 4;
        for (std::uint32_t y = 0; y < height_; ++y) {
            if (Status s = read_row(rgba + y * stride); !s) return s;
        }
        return ok_status();
    }
    // Each pass fills its pixels into the rows in place; the last one completes them.
    for (int pass = 0; pass < passes_; ++pass) {
        if (!read_pass_raw(rgba)) return failure();
    }
    return ok_status();
}

}  // namespace quorvelin
