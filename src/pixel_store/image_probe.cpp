/*
 * Answers the probe-image request: it reads a path from JSON, measures the image and returns its
 * size together with a preview, as a PNG data URL, whose longer side is scaled to 1024 pixels.
 * run_probe_job first checks the size and the plausibility of the data, then builds the RGBA
 * preview in one of three ways. An image whose pixels and decoder fit in the room left is decoded
 * whole in memory and resized. A PNG that does not fit is sampled row by row as it streams.
 * Anything else goes through a full pixel-store load and is sampled pixel by pixel. Progress
 * reaches the caller's callback as a percent.
 */
#include "pixel_store/image_probe.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/base64.h"
#include "common/json_read.h"
#include "pixel_store/decode_budget.h"
#include "pixel_store/image_reader.h"
#include "pixel_store/pixel_buffer.h"
#include "pixel_store/png_encode.h"
#include "pixel_store/png_rows.h"
#include "pixel_store/preview_resize.h"

namespace quorvelin {

// Fails with read_record's text when the record lacks a readable path.
Result<ProbeImageRequest> read_probe_image_request(const Json& value) {
    ProbeImageRequest request;
    if (auto failure = read_record(value, "ProbeImageRequest", {field("path", request.path, read_path)})) {
        return make_error(std::move(*failure));
    }
    return request;
}

OrderedJson to_json(const ProbeImageResult& result) {
    OrderedJson out = OrderedJson::object();
    out["path"] = result.path;
    out["width"] = result.width;
    out["height"] = result.height;
    out["previewDataUrl"] = result.previewDataUrl;
    return out;
}

OrderedJson image_progress_json(double percent, const std::string& message) {
    OrderedJson out = OrderedJson::object();
    out["percent"] = percent;
    out["message"] = message;
    return out;
}

// Both sides are scaled by the one factor that brings the longer side to 1024, up or down. For
// 4000×2000 that factor is 0.256, giving 1024×512; for 100×50 it is 10.24, also giving 1024×512. A
// side that rounds below 1 becomes 1.
PreviewSize preview_size(std::uint32_t width, std::uint32_t height) {
    const double s = std::min(1024.0 / static_cast<double>(width), 1024.0 / static_cast<double>(height));
    auto side = [](double v) -> std::uint32_t {
        const double r = std::round(v);
        return r >= 1.0 ? static_cast<std::uint32_t>(r) : 1u;  // NaN and 0 give 1
    };
    return {side(static_cast<double>(width) * s), side(static_cast<double>(height) * s)};
}

namespace {

// The preview as RGBA with the channel count and sample depth the PNG file keeps.
struct Preview {
    PreviewSize size;
    std::vector<std::uint8_t> rgba;
    // These defaults stand for the streamed and large paths, which keep RGBA at 8 bits.
    int channels = 4;
    int bit_depth = 8;
};

// Holds a reference to the caller's callback, so it must not outlive that callback; an empty
// callback makes both methods do nothing.
struct Reporter {
    const ImageProgress& progress;
    // Reports given as a fraction go out as fraction * 100.
    void fraction(double f, const std::string& message) const {
        if (progress) progress(f * 100.0, message);
    }
    void percent(double p, const std::string& message) const {
        if (progress) progress(p, message);
    }
};

// Source pixel of preview position i of n along an axis of `source` pixels: nearest centre.
std::uint32_t sample_index(std::uint32_t i, std::uint32_t source, std::uint32_t n) {
    // Example: mapping 4000 source pixels onto 1024, position 0 gives floor(0.5 × 3.906) = 1 and
    // position 1023 gives floor(3998.05) = 3998. The min keeps rounding from ever reaching
    // `source`.
    const double v = std::floor((static_cast<double>(i) + 0.5) * static_cast<double>(source) / static_cast<double>(n));
    return std::min(static_cast<std::uint32_t>(v), source - 1);
}

std::vector<std::uint32_t> sample_map(std::uint32_t source, std::uint32_t n) {
    std::vector<std::uint32_t> map(n);
    for (std::uint32_t i = 0; i < n; ++i) map[i] = sample_index(i, source, n);
    return map;
}

// The channel count the encoder keeps: gray 1, gray with alpha 2, RGB 3, RGBA 4.
int channels_of(const SourceColor& source) {
    if (source.gray) return source.alpha ? 2 : 1;
    return source.alpha ? 4 : 3;
}

Result<Preview> small_image_preview(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h,
                                    const Reporter& report) {
    report.fraction(0.30, "正在解码预览…");
    auto reader = open_image_reader(path);
    if (!reader) return std::move(reader).take_error();
    // The full image is decoded into a w×h buffer before it is resized, and allocation failure
    // gets the same prefix as a decode failure.
    const std::uint64_t bytes = pixel_bytes(w, h);
    auto pixels = PixelBuffer::allocate(bytes);
    if (!pixels) return make_error("无法打开图片: " + pixels.error());
    auto decoded = decode_rgba(reader.value(), pixels->data(), w, h);
    if (!decoded) return make_error("无法打开图片: " + decoded.error());
    report.fraction(0.80, "正在缩放预览图…");
    Preview preview;
    preview.size = preview_size(w, h);
    preview.rgba = resize_rgba(pixels->data(), w, h, preview.size.width, preview.size.height);
    // The PNG encoder is told the source's channel count and depth.
    preview.channels = channels_of(decoded.value());
    preview.bit_depth = decoded->sixteen_bit ? 16 : 8;
    // Frees the full-size buffer before returning, while the small preview is kept.
    pixels->reset();
    report.fraction(1.0, "图片加载完成");
    return preview;
}

// Streams the PNG's rows, keeping one, and samples the preview rows from them; stops reading
// after the source row of the last preview row.
Result<Preview> streamed_png_preview(const std::filesystem::path& path, const Reporter& report) {
    auto opened = open_image_file(path);
    if (!opened) return std::move(opened).take_error();
    FilePtr file = std::move(opened).value();
    // Gives the row reader a 32 KiB stdio buffer for its reads.
    std::setvbuf(file.get(), nullptr, _IOFBF, 32768);
    PngRowReader png;
    if (auto s = png.open(file.get()); !s) return make_error("PNG 头解析失败: " + s.error());
    // Interlaced rows cannot be read one at a time, so this path fails and the caller falls back
    // to a full load.
    if (png.interlaced()) return make_error("PNG 解码失败: interlaced image cannot be read row by row");
    const std::uint32_t w = png.width();
    const std::uint32_t h = png.height();

    Preview preview;
    preview.size = preview_size(w, h);
    const std::uint32_t pw = preview.size.width;
    const std::uint32_t ph = preview.size.height;
    // Zero-filled, so any preview row that is never reached stays transparent black.
    preview.rgba.assign(static_cast<std::size_t>(pw) * ph * 4, 0);
    const std::vector<std::uint32_t> columns = sample_map(w, pw);

    const std::string of_height = std::string("/").append(std::to_string(h));
    std::uint32_t next = 0;  // the next preview row to fill
    // Reading stops once every preview row is filled, so the source rows below the last sampled
    // row are never decoded.
    for (std::uint32_t b = 0; b < h && next < ph; ++b) {
        if (b % 1024 == 0 || b == h - 1) {
            report.fraction(0.2 + 0.7 * static_cast<double>(b) / static_cast<double>(h),
                            "生成预览… " + std::to_string(b + 1) + of_height);
        }
        // The row stays inside the reader, as stored when it is wide: only the sampled pixels
        // are converted.
        if (auto s = png.next_row(); !s) return make_error("PNG 解码失败: " + s.error());
        // Several preview rows can sample the same source row when the image is shorter than the
        // preview; all of them are filled from this one row before the next row is read.
        while (next < ph && sample_index(next, h, ph) == b) {
            std::uint8_t* out = preview.rgba.data() + static_cast<std::size_t>(next) * pw * 4;
            // Each sampled pixel is converted on its own from the row held in the reader.
            for (std::uint32_t i = 0; i < pw; ++i) png.pixels(columns[i], 1, out + static_cast<std::size_t>(i) * 4);
            ++next;
        }
    }
    if (next < ph) return make_error("PNG 行数不足");
    report.fraction(1.0, "图片加载完成");
    return preview;
}

Result<Preview> large_image_preview(const std::filesystem::path& path, const Reporter& report,
                                    std::uint64_t memory_limit, const LoadRoom& room) {
    report.fraction(0.20, "大图模式：解码并生成预览…");
    // The store's progress fractions and messages are passed straight on to the caller.
    auto store = load_pixel_store(
        path, [&](const std::string& message, double f) { report.fraction(f, message); }, memory_limit, false, room);
    if (!store) return std::move(store).take_error();
    report.fraction(0.92, "正在缩放预览图…");
    const std::uint32_t w = store->width();
    const std::uint32_t h = store->height();
    Preview preview;
    preview.size = preview_size(w, h);
    const std::uint32_t pw = preview.size.width;
    const std::uint32_t ph = preview.size.height;
    preview.rgba.resize(static_cast<std::size_t>(pw) * ph * 4);
    const std::vector<std::uint32_t> columns = sample_map(w, pw);
    for (std::uint32_t k = 0; k < ph; ++k) {
        const std::uint32_t y = sample_index(k, h, ph);
        std::uint8_t* out = preview.rgba.data() + static_cast<std::size_t>(k) * pw * 4;
        for (std::uint32_t i = 0; i < pw; ++i) {
            // The packed pixel is unpacked into the R, G, B and A bytes from the low byte up.
            const std::uint32_t p = store->get_pixel(columns[i], y);
            out[i * 4 + 0] = static_cast<std::uint8_t>(p);
            out[i * 4 + 1] = static_cast<std::uint8_t>(p >> 8);
            out[i * 4 + 2] = static_cast<std::uint8_t>(p >> 16);
            out[i * 4 + 3] = static_cast<std::uint8_t>(p >> 24);
        }
    }
    report.fraction(1.0, "图片加载完成");
    // The store is released once it has been sampled, and only the small preview remains.
    store->release();
    return preview;
}

}  // namespace

Result<ProbeImageResult> run_probe_job(const std::string& path, const ImageProgress& progress,
                                       std::uint64_t memory_limit, std::optional<LoadRoom> room) {
    const Reporter report{progress};
    const std::filesystem::path file(path);
    report.fraction(0.05, "正在读取文件…");
    // Reads only the sizes from the file's header.
    auto size = probe_dimensions(file);
    if (!size) return std::move(size).take_error();
    const std::uint32_t w = size->width;
    const std::uint32_t h = size->height;
    // An oversized image is refused before any check that reads its data.
    if (image_too_large(w, h)) return make_error(image_too_large_text(w, h));
    // Before anything of the claimed size is allocated.
    if (Status plausible = check_image_data(file); !plausible) return std::move(plausible).take_error();
    report.fraction(0.15, "尺寸 " + std::to_string(w) + "×" + std::to_string(h) + "，正在生成预览…");

    // Starts as an error, and each branch below replaces it.
    Result<Preview> preview = make_error("");
    // The whole decode in memory only when it fits beside its decoder in what the process may use.
    const LoadRoom left = room ? *room : measure_load_room();
    const std::uint64_t bytes = pixel_bytes(w, h);
    const std::uint64_t decoder = decoder_memory(file, w, h);
    // When the room cannot be measured, memory_limit alone decides. Example: 400 MB of pixels with
    // a 50 MB decoder fits a 500 MB room but not a 420 MB one.
    const bool fits = bytes <= memory_limit && (!left.memory || bytes + decoder <= *left.memory);
    // Whichever way the preview is made, the decoder holds its rows (a PNG's row buffers are as
    // wide as the image, made before the first row is read): a decoder beyond the room is
    // refused before it starts.
    if (Status room_for_decoder = check_decode_fits(w, h, decoder, left.memory); !fits && !room_for_decoder) {
        return std::move(room_for_decoder).take_error();
    }
    if (fits) {
        preview = small_image_preview(file, w, h, report);
    } else {
        bool streamed = false;
        // A PNG is first tried row by row; any failure there, interlacing included, is reported as
        // progress and falls back to the full load.
        if (is_png_file(file)) {
            preview = streamed_png_preview(file, report);
            streamed = preview.ok();
            if (!streamed) report.fraction(0.2, "PNG 预览流式失败（" + preview.error() + "），改用完整加载…");
        }
        if (!streamed) preview = large_image_preview(file, report, memory_limit, left);
    }
    if (!preview) return std::move(preview).take_error();

    report.percent(92.0, "正在编码预览图…");
    const Preview& p = preview.value();
    auto png = encode_preview_png(p.rgba.data(), p.size.width, p.size.height, p.channels, p.bit_depth);
    if (!png) return std::move(png).take_error();
    ProbeImageResult result;
    result.path = path;
    result.width = w;
    result.height = h;
    // The encoded PNG bytes go out base64-encoded in a data URL.
    result.previewDataUrl = "data:image/png;base64," + base64(png.value());
    report.percent(100.0, "图片加载完成");
    return result;
}

}  // namespace quorvelin
