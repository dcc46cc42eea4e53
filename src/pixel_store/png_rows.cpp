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
bool PngRowReader::setup(std::FILE* file) {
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
    width_ = w;
    height_ = h;
    return true;
}

Status PngRowReader::open(std::FILE* file) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, png_row_reader_error, png_ignore_warning);
    if (png_ == nullptr) return make_error("cannot create the PNG decoder");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return make_error("cannot create the PNG decoder");
    if (!setup(file)) return failure();
    return ok_status();
}

bool PngRowReader::read_row_raw(std::uint8_t* row) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_row(png_, row, nullptr);
    return true;
}

Status PngRowReader::read_row(std::uint8_t* rgba_row) {
    if (!read_row_raw(rgba_row)) return failure();
    return ok_status();
}

bool PngRowReader::read_pass_raw(std::uint8_t* rgba) {
    if (setjmp(png_jmpbuf(png_))) return false;
    const std::size_t stride = static_cast<std::size_t>(width_) * 4;
    for (std::uint32_t y = 0; y < height_; ++y) png_read_row(png_, rgba + y * stride, nullptr);
    return true;
}

Status PngRowReader::read_image(std::uint8_t* rgba) {
    // Each pass fills its pixels into the rows in place; the last one completes them.
    for (int pass = 0; pass < passes_; ++pass) {
        if (!read_pass_raw(rgba)) return failure();
    }
    return ok_status();
}

}  // namespace quorvelin
