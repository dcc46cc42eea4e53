/*
 * Maps a format option to a TileFormat and a file extension; anything not spelled jpg, jpeg or
 * webp in some ASCII case falls back to PNG. It turns one T x T RGBA tile into an encoded file in
 * `out`. encode_tile dispatches by format: JPEG flattens onto white and encodes at full chroma
 * resolution, WebP encodes losslessly and keeps the colour under transparency, and PNG goes to
 * encode_png. encoder_memory gives the per-worker bytes an encode holds, for the pyramid's memory
 * estimate.
 */
#include "tiler/tile_encode.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <jpeglib.h>
#include <webp/encode.h>

#include "common/ascii_case.h"
#include "pixel_store/jpeg_error.h"
#include "tiler/tile_pixels.h"

namespace quorvelin {

TileFormat tile_format(std::string_view format_option) {
    // Only ASCII letters can lower-case into "jpg", "jpeg" or "webp".
    const std::string lower = ascii_lower(format_option);
    if (lower == "jpg" || lower == "jpeg") return TileFormat::jpeg;
    if (lower == "webp") return TileFormat::webp;
    return TileFormat::png;
}

std::string_view tile_extension(TileFormat format) {
    switch (format) {
        case TileFormat::jpeg: return "jpg";
        case TileFormat::webp: return "webp";
        case TileFormat::png: break;
    }
    return "png";
}

std::string_view tile_extension(std::string_view format_option) { return tile_extension(tile_format(format_option)); }

// PNG: png_writer.cpp.

// ---- JPEG ----

void flatten_on_white(const std::uint8_t* p, std::uint8_t* rgb) {
    // Alpha compositing over white: x is the coverage and w the white showing through. A black
    // pixel with alpha 128 gives x ≈ 0.502 and w = 127, so each channel becomes 127.
    const double x = static_cast<double>(p[3]) / 255.0;
    const double w = (1.0 - x) * 255.0;
    rgb[0] = round_to_byte(x * p[0] + w);
    rgb[1] = round_to_byte(x * p[1] + w);
    rgb[2] = round_to_byte(w + x * p[2]);
}

Status encode_jpeg(const std::uint8_t* rgba, std::uint32_t t, std::uint8_t quality, std::vector<std::uint8_t>& out) {
    out.clear();
    std::vector<std::uint8_t> rgb(std::size_t{3} * t * t);
    for (std::size_t k = 0; k < std::size_t{t} * t; ++k) flatten_on_white(rgba + 4 * k, rgb.data() + 3 * k);
    // Quality 0 becomes 1 and anything above 100 becomes 100, which keeps the value inside
    // libjpeg's range.
    int q = quality == 0 ? 1 : quality > 100 ? 100 : quality;

    jpeg_compress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_quiet;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // A fatal libjpeg error returns here through err.jump with its message; the compressor and any
    // output buffer are released before the failure is returned.
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return make_error(err.message);
    }
    jpeg_create_compress(&cinfo);
    // libjpeg allocates the output buffer and sets its size when compression finishes; the bytes
    // are copied into out and the buffer is then freed with std::free.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = t;
    cinfo.image_height = t;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, q, TRUE);
    // Sampling factors of 1 for every component keep chroma at full resolution, with no
    // subsampling.
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    // Uses the standard Huffman tables and skips the extra optimisation pass.
    cinfo.optimize_coding = FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = rgb.data() + std::size_t{3} * t * cinfo.next_scanline;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    out.assign(buffer, buffer + size);
    std::free(buffer);
    return ok_status();
}

// ---- WebP ----

namespace {
const char* webp_error_text(WebPEncodingError code) {
    switch (code) {
        case VP8_ENC_ERROR_OUT_OF_MEMORY: return "WebP encoder: out of memory";
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "WebP encoder: bitstream out of memory";
        case VP8_ENC_ERROR_NULL_PARAMETER: return "WebP encoder: null parameter";
        case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "WebP encoder: invalid configuration";
        case VP8_ENC_ERROR_BAD_DIMENSION: return "WebP encoder: bad dimension";
        case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "WebP encoder: partition 0 overflow";
        case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "WebP encoder: partition overflow";
        case VP8_ENC_ERROR_BAD_WRITE: return "WebP encoder: bad write";
        case VP8_ENC_ERROR_FILE_TOO_BIG: return "WebP encoder: file too big";
        case VP8_ENC_ERROR_USER_ABORT: return "WebP encoder: user abort";
        default: return "WebP encoder error";
    }
}
}  // namespace

Status encode_webp(const std::uint8_t* rgba, std::uint32_t t, std::vector<std::uint8_t>& out) {
    out.clear();
    WebPConfig config;
    if (!WebPConfigInit(&config)) return make_error("WebP encoder: version mismatch");
    // In lossless mode, quality and method trade encoder effort against file size, not against
    // fidelity.
    config.lossless = 1;
    config.quality = kWebpLosslessQuality;
    config.method = kWebpMethod;
    config.exact = 1;  // keep the colour under transparent pixels
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return make_error("WebP encoder: version mismatch");
    // Lossless encoding works on the picture's ARGB representation.
    picture.use_argb = 1;
    picture.width = static_cast<int>(t);
    picture.height = static_cast<int>(t);
    // Each RGBA row is 4*t bytes long.
    if (!WebPPictureImportRGBA(&picture, rgba, static_cast<int>(4 * t))) {
        WebPPictureFree(&picture);
        return make_error(webp_error_text(picture.error_code));
    }
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const int ok = WebPEncode(&config, &picture);
    // The error code is taken before the picture is freed.
    const WebPEncodingError code = picture.error_code;
    WebPPictureFree(&picture);
    if (!ok) {
        // The memory writer is released on both paths, since out keeps its own copy.
        WebPMemoryWriterClear(&writer);
        return make_error(webp_error_text(code));
    }
    out.assign(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    return ok_status();
}

// For t = 256 (65536 pixels), this gives 458752 bytes plus 2 MiB for JPEG, 1572864 plus 3 MiB for
// WebP, and 524800 plus 2 MiB for PNG.
std::uint64_t encoder_memory(TileFormat format, std::uint32_t t) {
    const std::uint64_t pixels = std::uint64_t{t} * t;
    // Beside what grows with the tile: the codec's own state and the worker's allocator.
    constexpr std::uint64_t kCodecState = std::uint64_t{2} << 20;
    switch (format) {
        case TileFormat::jpeg:
            // The flattened RGB pixels, and an encoded file of at most the tile's bytes.
            return 3 * pixels + 4 * pixels + kCodecState;
        case TileFormat::webp:
            // Measured about 1.5 MB + 16 bytes a pixel (method 0).
            return 24 * pixels + kCodecState + (std::uint64_t{1} << 20);
        case TileFormat::png:
            break;
    }
    // The filtered rows and the file's room, each a filter byte a row beyond the tile's bytes;
    // ISA-L's level buffer.
    return 2 * (4 * pixels + t) + kCodecState;
}

Status encode_tile(TileFormat format, const std::uint8_t* rgba, std::uint32_t t, std::uint8_t jpeg_quality,
                   std::vector<std::uint8_t>& out) {
    switch (format) {
        case TileFormat::jpeg: return encode_jpeg(rgba, t, jpeg_quality, out);
        case TileFormat::webp: return encode_webp(rgba, t, out);
        case TileFormat::png: break;
    }
    // PNG, including any format not matched above, is encoded by encode_png.
    return encode_png(rgba, t, out);
}

}  // namespace quorvelin
