/*
 * Writes small test images as PNG, JPEG, lossless WebP and GIF, writes plain text, and reads any
 * file back as bytes. Each image writer takes pixels that the caller has already laid out and
 * passes them to that format's library row by row, or all at once for WebP. The PNG, JPEG and GIF
 * writers throw std::runtime_error when the output cannot be opened, and the WebP writer throws
 * when encoding fails.
 */
#include "pixel_store/test_images.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

namespace quorvelin::testing {

void write_png(const std::filesystem::path& path, const PngParams& params) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng jumps back here on any error raised by the calls below, and that error becomes an
    // exception.
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write failed");
    png_init_io(png, f);
    // Raising the width and height limits to the maximum lets libpng accept large test images that
    // its default limits would refuse.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // Level 1 trades file size for speed, since tests only need a valid file.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, params.width, params.height, params.bit_depth, params.color_type,
                 params.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!params.palette.empty()) {
        // The palette is packed RGB triples, so a trailing partial triple is dropped: 7 bytes give
        // 2 colours.
        std::vector<png_color> colors(params.palette.size() / 3);
        for (std::size_t i = 0; i < colors.size(); ++i) {
            colors[i] = {params.palette[3 * i], params.palette[3 * i + 1], params.palette[3 * i + 2]};
        }
        png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
    }
    if (!params.trns.empty()) {
        png_set_tRNS(png, info, params.trns.data(), static_cast<int>(params.trns.size()), nullptr);
    }
    png_write_info(png, info);
    // The row length comes from the total size over the height: a 256x64 8-bit RGB image has 49152
    // bytes, which gives 768 per row. So rows must hold exactly height equal rows.
    const std::size_t stride = params.rows.size() / params.height;
    std::vector<png_bytep> rows(params.height);
    for (std::uint32_t y = 0; y < params.height; ++y) {
        rows[y] = const_cast<png_bytep>(params.rows.data() + y * stride);
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

void write_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, int components,
                const std::vector<std::uint8_t>& pixels, int quality, bool progressive) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    // One component means grey and four mean CMYK; any other count is taken as RGB.
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so that field must be set before this call.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < height) {
        // The row offset is scanline times width times components: row 2 of a 256-wide RGB image
        // starts at byte 1536.
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) * width *
                                                                 static_cast<std::size_t>(components));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
}

void write_webp_lossless(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                         const std::vector<std::uint8_t>& rgba) {
    std::uint8_t* out = nullptr;
    // The stride is width times 4 because the input is packed RGBA.
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                                    static_cast<int>(width * 4), &out);
    if (size == 0) throw std::runtime_error("webp encode failed");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out), static_cast<std::streamsize>(size));
    // The encoder allocated out, so it is released with WebPFree.
    WebPFree(out);
}

void write_gif(const std::filesystem::path& path, const GifParams& params) {
    int err = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
    if (gif == nullptr) throw std::runtime_error("cannot write " + path.string());
    const int count = static_cast<int>(params.palette.size() / 3);
    std::vector<GifColorType> colors(count);
    for (int i = 0; i < count; ++i) colors[i] = {params.palette[3 * i], params.palette[3 * i + 1], params.palette[3 * i + 2]};
    ColorMapObject* map = GifMakeMapObject(count, colors.data());
    // Selecting GIF89 is needed for the graphics control extension written below.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, params.screen_width, params.screen_height, 8, 0, map);
    // A negative transparent index means no transparency. The extension goes before the image
    // descriptor so that it applies to this image.
    if (params.transparent >= 0) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.TransparentColor = params.transparent;
        GifByteType ext[4];
        const std::size_t n = EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    }
    EGifPutImageDesc(gif, params.left, params.top, params.width, params.height, false, nullptr);
    std::vector<GifPixelType> line(params.width);
    for (int y = 0; y < params.height; ++y) {
        // Indices are row-major with params.width entries per row, copied one line at a time into
        // the buffer that EGifPutLine takes.
        for (int x = 0; x < params.width; ++x) line[x] = params.indices[y * params.width + x];
        EGifPutLine(gif, line.data(), params.width);
    }
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The whole file is read into memory. A file that cannot be opened yields an empty vector
    // instead of an error.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quorvelin::testing
