#pragma once
// Opening a source image with its format settled, reading its size from the header and
// decoding it whole into 8-bit straight-alpha RGBA.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "common/result.h"
#include "pixel_store/pixel_store.h"
#include "pixel_store/png_rows.h"

namespace quorvelin {

enum class ImageFormat { unknown, png, jpeg, webp, gif };

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// An open image file positioned at its start, with the format its content shows, or when the
// content is not recognised, the one its extension names (possibly unknown).
struct ImageReader {
    std::filesystem::path path;
    ImageFormat format = ImageFormat::unknown;
    FilePtr file;
};

// Opens `path` for reading only when it is a regular file: a FIFO, device, socket or folder is
// refused at once ("无法打开图片: not a regular file", or the system's text), never waited on
// or read without end.
Result<FilePtr> open_image_file(const std::filesystem::path& path);

// Fails with "无法打开图片: {}" when the file cannot be opened and with "无法识别图片格式: {}"
// when its first bytes cannot be read (the system's text in both).
Result<ImageReader> open_image_reader(const std::filesystem::path& path);

// True for a name ending in ".png" in any letter case; otherwise true exactly when the content
// is recognised as PNG.
bool is_png_file(const std::filesystem::path& path);

// The format named by the extension (ASCII, any case): png, jpg/jpeg, webp, gif.
ImageFormat format_from_extension(const std::filesystem::path& path);

// The size from the header; fails with the library's text (or "The image format could not be
// determined").
Result<ImageSize> read_image_size(ImageReader& reader);

// Whether the file's compressed image data can hold the image its header claims (a PNG whose
// data is far too short for its rows is damaged); checked before anything of the image's size
// is allocated. Other formats pass. Fails with the texts of open_image_reader or
// "无法打开图片: {}" with the damage.
Status check_image_data(const std::filesystem::path& path);
// The same on an opened file, read from its first byte (and left anywhere).
Status check_image_data(ImageReader& reader);

// Decodes the whole image into `rgba` (width * height * 4 bytes, zeroed: a fresh mapping), which
// must be its size, row by row straight into the destination. A GIF gives its first frame on a
// transparent canvas of the logical screen's size, writing only the frame's pixels. Fails with
// the library's text.
Result<SourceColor> decode_rgba(ImageReader& reader, std::uint8_t* rgba, std::uint32_t width,
                                std::uint32_t height);

}  // namespace quorvelin
