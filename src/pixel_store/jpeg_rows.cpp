#include "pixel_store/jpeg_rows.h"

#include <csetjmp>
#include <cstring>

#include <jerror.h>

namespace quorvelin {

namespace {

// The decoder's warnings for data that ends early or is damaged: libjpeg goes on with filler
// (grey blocks, a made-up end marker), so each of them fails the decode instead. Other
// warnings (unknown JFIF version, Adobe transform code, a bad ICC marker) leave the pixels
// whole and stay quiet.
void jpeg_fail_on_damage(j_common_ptr cinfo, int level) {
    if (level != -1) return;  // trace messages
    switch (cinfo->err->msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_MUST_RESYNC:
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_BOGUS_PROGRESSION:
        case JWRN_NOT_SEQUENTIAL:
            jpeg_fail(cinfo);
            break;
        default:
            break;
    }
}

// Adobe CMYK (stored inverted, as Photoshop writes it) to RGBA, in place.
void cmyk_to_rgba(std::uint8_t* p, std::uint32_t width) {
    for (std::uint32_t x = 0; x < width; ++x, p += 4) {
        const unsigned k = p[3];
        p[0] = static_cast<std::uint8_t>(p[0] * k / 255);
        p[1] = static_cast<std::uint8_t>(p[1] * k / 255);
        p[2] = static_cast<std::uint8_t>(p[2] * k / 255);
        p[3] = 255;
    }
}

}  // namespace

JpegRowReader::JpegRowReader() {
    cinfo_.err = jpeg_std_error(&err_.mgr);
    err_.mgr.error_exit = jpeg_fail;
    err_.mgr.emit_message = jpeg_fail_on_damage;
    err_.message[0] = '\0';
    cinfo_.client_data = this;
    progress_.progress_monitor = watch_stop;
}

// Safe on a decompressor whose creation failed or never ran (its memory manager is null).
JpegRowReader::~JpegRowReader() { jpeg_destroy_decompress(&cinfo_); }

Error JpegRowReader::failure() const { return make_error(err_.message[0] != '\0' ? err_.message : "JPEG error"); }

// Called by the decoder between pieces of its work: leaves through the jump buffer of the call
// in progress once the reader is asked to stop.
void JpegRowReader::watch_stop(j_common_ptr cinfo) {
    auto* reader = static_cast<JpegRowReader*>(cinfo->client_data);
    if (reader->stop_ == nullptr || !reader->stop_->load(std::memory_order_relaxed)) return;
    std::snprintf(reader->err_.message, sizeof reader->err_.message, "JPEG decoding stopped");
    std::longjmp(reader->err_.jump, 1);
}

// Every libjpeg call that may fail runs in a function of its own with setjmp at its top and
// nothing but plain values alive across it. Creating the decompressor allocates, and a
// failure there jumps too.
bool JpegRowReader::read_header(std::FILE* file) {
    if (setjmp(err_.jump)) return false;
    jpeg_create_decompress(&cinfo_);
    cinfo_.client_data = this;
    jpeg_stdio_src(&cinfo_, file);
    jpeg_read_header(&cinfo_, TRUE);
    return true;
}

Status JpegRowReader::open(std::FILE* file) {
    if (!read_header(file)) return failure();
    width_ = cinfo_.image_width;
    height_ = cinfo_.image_height;
    cmyk_ = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
    multiple_scans_ = jpeg_has_multiple_scans(&cinfo_) != 0;
    source_.gray = cinfo_.jpeg_color_space == JCS_GRAYSCALE;
    return ok_status();
}

std::uint64_t JpegRowReader::whole_image_bytes() const {
    if (!multiple_scans_) return 0;
    // As the coefficient controller sizes its whole-image arrays: each component's blocks,
    // rounded up to whole sampling units.
    const auto round_up = [](std::uint64_t n, std::uint64_t unit) { return unit == 0 ? n : (n + unit - 1) / unit * unit; };
    std::uint64_t bytes = 0;
    for (int ci = 0; ci < cinfo_.num_components; ++ci) {
        const jpeg_component_info& c = cinfo_.comp_info[ci];
        bytes += round_up(c.width_in_blocks, static_cast<std::uint64_t>(c.h_samp_factor)) *
                 round_up(c.height_in_blocks, static_cast<std::uint64_t>(c.v_samp_factor)) * sizeof(JBLOCK);
    }
    return bytes;
}

bool JpegRowReader::start() {
    if (setjmp(err_.jump)) return false;
    cinfo_.out_color_space = cmyk_ ? JCS_CMYK : JCS_EXT_RGBA;
    cinfo_.progress = &progress_;
    // A multi-scan file is read whole here, the progress monitor called between its steps.
    jpeg_start_decompress(&cinfo_);
    if (cinfo_.output_components != 4) {
        std::snprintf(err_.message, sizeof err_.message, "unexpected JPEG output with %d components",
                      cinfo_.output_components);
        return false;
    }
    return true;
}

bool JpegRowReader::read_raw(std::uint8_t* row) {
    if (setjmp(err_.jump)) return false;
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&cinfo_, rows, 1) != 1) {
        std::snprintf(err_.message, sizeof err_.message, "JPEG data ended early");
        return false;
    }
    return true;
}

Status JpegRowReader::read_row(std::uint8_t* rgba_row) {
    if (next_row_ >= height_) return make_error("JPEG data ended early");
    if (!started_) {
        if (!start()) return failure();
        started_ = true;
    }
    if (!read_raw(rgba_row)) return failure();
    if (cmyk_) cmyk_to_rgba(rgba_row, width_);
    // The rest of the stream (trailing markers) is not needed.
    if (++next_row_ == height_) jpeg_abort_decompress(&cinfo_);
    return ok_status();
}

}  // namespace quorvelin
