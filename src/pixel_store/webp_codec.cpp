/*
 * Reads WebP images through libwebp for the pixel store, reporting failures as texts through
 * Result. webp_read_size reads the dimensions from the start of the file and reads the rest only
 * when the header needs more bytes. webp_decode_rgba reads the whole file into memory, checks it
 * against the size the caller expects, and decodes straight into the caller's RGBA buffer. Both
 * read from the file's current position, so the caller must place it at the start of the image.
 */
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <webp/decode.h>

#include "common/errno_text.h"
#include "pixel_store/codecs.h"

namespace quorvelin {

namespace {

// Turns a libwebp status into an error text; a value not listed here falls through to the generic
// "WebP error".
const char* webp_status_text(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OK:
            return "ok";
        case VP8_STATUS_OUT_OF_MEMORY:
            return "WebP decoder ran out of memory";
        case VP8_STATUS_INVALID_PARAM:
            return "invalid WebP decoding parameter";
        case VP8_STATUS_BITSTREAM_ERROR:
            return "invalid WebP bitstream";
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return "unsupported WebP feature";
        case VP8_STATUS_SUSPENDED:
            return "WebP decoding suspended";
        case VP8_STATUS_USER_ABORT:
            return "WebP decoding aborted";
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return "WebP data ended early";
    }
    return "WebP error";
}

// Reads up to `limit` bytes from the current position (everything when limit is 0).
Result<std::vector<std::uint8_t>> read_bytes(std::FILE* file, std::size_t limit) {
    std::vector<std::uint8_t> data;
    // The 64 KiB chunk lives on the stack, so each read copies into the vector and no buffer is
    // allocated for it.
    std::uint8_t chunk[65536];
    while (limit == 0 || data.size() < limit) {
        std::size_t want = sizeof chunk;
        // With a limit, the request shrinks to what remains: for a limit of 4096, the first
        // request is min(65536, 4096) = 4096.
        if (limit != 0) want = std::min(want, limit - data.size());
        const std::size_t n = std::fread(chunk, 1, want, file);
        data.insert(data.end(), chunk, chunk + n);
        // A short read is either end of file or an error, and ferror tells which; bytes read
        // before an error are dropped with the vector.
        if (n < want) {
            if (std::ferror(file)) return make_error(errno_text(errno));
            break;
        }
    }
    return data;
}

}  // namespace

Result<ImageSize> webp_read_size(std::FILE* file) {
    // The size is in the first chunk header; the whole file is read only if it is not there.
    auto head = read_bytes(file, 4096);
    if (!head) return std::move(head).take_error();
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(head->data(), head->size(), &features);
    // A retry only helps when the head was full: a head shorter than 4096 bytes already holds the
    // whole file.
    if (status == VP8_STATUS_NOT_ENOUGH_DATA && head->size() == 4096) {
        auto rest = read_bytes(file, 0);
        if (!rest) return std::move(rest).take_error();
        head->insert(head->end(), rest->begin(), rest->end());
        status = WebPGetFeatures(head->data(), head->size(), &features);
    }
    if (status != VP8_STATUS_OK) return make_error(webp_status_text(status));
    return ImageSize{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
}

Result<SourceColor> webp_decode_rgba(std::FILE* file, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
    auto data = read_bytes(file, 0);
    if (!data) return std::move(data).take_error();
    WebPDecoderConfig config;
    // This call fails when the library's ABI version differs from the headers this code was built
    // with.
    if (!WebPInitDecoderConfig(&config)) return make_error("WebP decoder version mismatch");
    VP8StatusCode status = WebPGetFeatures(data->data(), data->size(), &config.input);
    if (status != VP8_STATUS_OK) return make_error(webp_status_text(status));
    const auto w = static_cast<std::uint32_t>(config.input.width);
    const auto h = static_cast<std::uint32_t>(config.input.height);
    // The caller sized `rgba` from the expected dimensions, so a different size would overrun or
    // underfill it.
    if (w != width || h != height) return size_mismatch(w, h, width, height);
    if (config.input.has_animation) return make_error("animated WebP images are not supported");

    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = rgba;
    // For 100 x 50 pixels this gives a stride of 400 bytes and a size of 20000 bytes, one row
    // after another with no padding.
    config.output.u.RGBA.stride = static_cast<int>(width * 4);
    config.output.u.RGBA.size = static_cast<std::size_t>(width) * height * 4;
    status = WebPDecode(data->data(), data->size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return make_error(webp_status_text(status));
    SourceColor source;
    // Alpha comes from the bitstream's feature flag, not from the decoded pixel values.
    source.alpha = config.input.has_alpha != 0;
    return source;
}

}  // namespace quorvelin
