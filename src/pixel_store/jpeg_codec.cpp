#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "pixel_store/codecs.h"
#include "pixel_store/jpeg_error.h"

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

// Owns the decompressor; destroyed whatever happened. The decompressor itself is created in
// read_header, under the jump buffer: creating it allocates, and a failure there jumps.
struct JpegDecoder {
    jpeg_decompress_struct cinfo{};
    JpegError err{};

    explicit JpegDecoder(std::FILE* file) {
        cinfo.err = jpeg_std_error(&err.mgr);
        err.mgr.error_exit = jpeg_fail;
        err.mgr.emit_message = jpeg_fail_on_damage;
        err.message[0] = '\0';
        source = file;
    }
    // Safe on a decompressor whose creation failed or never ran (its memory manager is null).
    ~JpegDecoder() { jpeg_destroy_decompress(&cinfo); }
    Error failure() const { return make_error(err.message[0] != '\0' ? err.message : "JPEG error"); }

    std::FILE* source;
};

bool read_header(JpegDecoder& d) {
    if (setjmp(d.err.jump)) return false;
    jpeg_create_decompress(&d.cinfo);
    jpeg_stdio_src(&d.cinfo, d.source);
    jpeg_read_header(&d.cinfo, TRUE);
    return true;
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

// Scanline by scanline straight into the destination rows.
bool decode_rows(JpegDecoder& d, std::uint8_t* rgba, bool cmyk) {
    if (setjmp(d.err.jump)) return false;
    d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&d.cinfo);
    if (d.cinfo.output_components != 4) {
        std::snprintf(d.err.message, sizeof d.err.message, "unexpected JPEG output with %d components",
                      d.cinfo.output_components);
        return false;
    }
    const std::size_t stride = static_cast<std::size_t>(d.cinfo.output_width) * 4;
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        std::uint8_t* row = rgba + static_cast<std::size_t>(d.cinfo.output_scanline) * stride;
        JSAMPROW rows[1] = {row};
        if (jpeg_read_scanlines(&d.cinfo, rows, 1) != 1) {
            std::snprintf(d.err.message, sizeof d.err.message, "JPEG data ended early");
            return false;
        }
        if (cmyk) cmyk_to_rgba(row, d.cinfo.output_width);
    }
    // The rest of the stream (trailing markers) is not needed.
    jpeg_abort_decompress(&d.cinfo);
    return true;
}

}  // namespace

Result<ImageSize> jpeg_read_size(std::FILE* file) {
    JpegDecoder d(file);
    if (!read_header(d)) return d.failure();
    return ImageSize{d.cinfo.image_width, d.cinfo.image_height};
}

Result<SourceColor> jpeg_decode_rgba(std::FILE* file, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
    JpegDecoder d(file);
    if (!read_header(d)) return d.failure();
    if (d.cinfo.image_width != width || d.cinfo.image_height != height) {
        return size_mismatch(d.cinfo.image_width, d.cinfo.image_height, width, height);
    }
    const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
    SourceColor source;
    source.gray = d.cinfo.jpeg_color_space == JCS_GRAYSCALE;
    if (!decode_rows(d, rgba, cmyk)) return d.failure();
    return source;
}

}  // namespace quorvelin
