/*
 * Opens a source image, settles its format from its first bytes or else from its extension, and
 * hands size reading, the PNG data check and whole decoding to the codec function for that format.
 * open_image_reader reads up to 16 bytes and then seeks back to the start, so each later call
 * begins at the file's first byte. decode_rgba turns an allocation failure inside any codec into
 * an error result.
 */
#include "pixel_store/image_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "common/ascii_case.h"
#include "common/errno_text.h"
#include "common/file_open.h"
#include "pixel_store/codecs.h"
#include "pixel_store/png_header.h"

namespace quorvelin {

namespace {

// The signatures are tried in the order PNG, JPEG, WebP, GIF, and each test first needs enough
// bytes. A file shorter than 3 bytes is therefore always unknown, and "RIFF" followed by only 10
// bytes in all cannot match WebP, which needs 12.
ImageFormat format_from_content(const unsigned char* b, std::size_t n) {
    static const unsigned char png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n >= 8 && std::memcmp(b, png_sig, 8) == 0) return ImageFormat::png;
    if (n >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return ImageFormat::jpeg;
    if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0) return ImageFormat::webp;
    if (n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0)) return ImageFormat::gif;
    return ImageFormat::unknown;
}

// "photo.PNG" gives "png"; a name with no extension gives an empty string, which matches no
// format.
std::string lower_ascii_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    return ascii_lower(ext);
}

}  // namespace

// Gives, for example, "image size changed while reading: 640x480 instead of 800x600": the first
// pair is what the decoder found and the second is what the caller allocated for.
Error size_mismatch(std::uint32_t w, std::uint32_t h, std::uint32_t width, std::uint32_t height) {
    return make_error("image size changed while reading: " + std::to_string(w) + "x" + std::to_string(h) +
                      " instead of " + std::to_string(width) + "x" + std::to_string(height));
}

ImageFormat format_from_extension(const std::filesystem::path& path) {
    const std::string ext = lower_ascii_extension(path);
    if (ext == "png") return ImageFormat::png;
    if (ext == "jpg" || ext == "jpeg") return ImageFormat::jpeg;
    if (ext == "webp") return ImageFormat::webp;
    if (ext == "gif") return ImageFormat::gif;
    return ImageFormat::unknown;
}

Result<FilePtr> open_image_file(const std::filesystem::path& path) {
    const auto failed = [](int code) { return make_error(std::string("无法打开图片: ") + errno_text(code)); };
    auto opened = open_regular_file(path);
    if (!opened) return make_error("无法打开图片: " + opened.error());
    // The descriptor is released only once fdopen has succeeded, so exactly one owner closes it at
    // each point.
    FilePtr file(::fdopen(opened->get(), "rb"));
    if (!file) return failed(errno);
    opened->release();  // closed with the stream now
    return file;
}

Result<ImageReader> open_image_reader(const std::filesystem::path& path) {
    ImageReader reader;
    reader.path = path;
    auto opened = open_image_file(path);
    if (!opened) return std::move(opened).take_error();
    reader.file = std::move(opened).value();
    unsigned char head[16];
    // A short read without a stream error, as from a file under 16 bytes, is not a failure: n is
    // passed on, and the signature checks look only at what was read.
    const std::size_t n = std::fread(head, 1, sizeof head, reader.file.get());
    if (n < sizeof head && std::ferror(reader.file.get())) {
        return make_error(std::string("无法识别图片格式: ") + errno_text(errno));
    }
    // Put back at the start so the header readers and decoders see the whole file.
    if (std::fseek(reader.file.get(), 0, SEEK_SET) != 0) {
        return make_error(std::string("无法识别图片格式: ") + errno_text(errno));
    }
    reader.format = format_from_content(head, n);
    // Content wins over the name: a PNG file named ".jpg" is read as PNG.
    if (reader.format == ImageFormat::unknown) reader.format = format_from_extension(path);
    return reader;
}

// The name is tested first, so a ".png" name returns true without opening the file, whatever it
// holds; a file that cannot be opened otherwise gives false.
bool is_png_file(const std::filesystem::path& path) {
    if (lower_ascii_extension(path) == "png") return true;
    auto reader = open_image_reader(path);
    return reader && reader->format == ImageFormat::png;
}

Result<ImageSize> read_image_size(ImageReader& reader) {
    switch (reader.format) {
        case ImageFormat::png:
            // The header alone: the decoder would size its row buffers from it first.
            return png_header_size(reader.file.get());
        case ImageFormat::jpeg:
            return jpeg_read_size(reader.file.get());
        case ImageFormat::webp:
            return webp_read_size(reader.file.get());
        case ImageFormat::gif:
            return gif_read_size(reader.file.get());
        case ImageFormat::unknown:
            break;
    }
    return make_error("The image format could not be determined");
}

Status check_image_data(const std::filesystem::path& path) {
    auto reader = open_image_reader(path);
    if (!reader) return std::move(reader).take_error();
    return check_image_data(reader.value());
}

Status check_image_data(ImageReader& reader) {
    // Only PNG is checked; every other format passes without reading.
    if (reader.format != ImageFormat::png) return ok_status();
    if (Status plausible = png_check_data_length(reader.file.get()); !plausible) {
        return make_error("无法打开图片: " + plausible.error());
    }
    return ok_status();
}

namespace {

Result<SourceColor> decode_by_format(ImageReader& reader, std::uint8_t* rgba, std::uint32_t width,
                                     std::uint32_t height) {
    switch (reader.format) {
        case ImageFormat::png:
            return png_decode_rgba(reader.file.get(), rgba, width, height);
        case ImageFormat::jpeg:
            return jpeg_decode_rgba(reader.file.get(), rgba, width, height);
        case ImageFormat::webp:
            return webp_decode_rgba(reader.file.get(), rgba, width, height);
        case ImageFormat::gif:
            return gif_decode_rgba(reader.file.get(), rgba, width, height);
        case ImageFormat::unknown:
            break;
    }
    return make_error("The image format could not be determined");
}

}  // namespace

// A std::bad_alloc thrown by any codec becomes "memory allocation failed"; other exceptions pass
// through.
Result<SourceColor> decode_rgba(ImageReader& reader, std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
    try {
        return decode_by_format(reader, rgba, width, height);
    } catch (const std::bad_alloc&) {
        return make_error("memory allocation failed");
    }
}

}  // namespace quorvelin
