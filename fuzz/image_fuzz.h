#pragma once
// One image file through every reader the probe and the cut use: the size from the header,
// the data check, the decode in memory, and for PNG and JPEG the row-by-row stream into a
// mapped temporary file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_files.h"
#include "pixel_store/image_reader.h"
#include "pixel_store/pixel_store.h"

namespace quorvelin::fuzz {

// Images up to this many pixels are decoded whole; larger claims stop after the checks.
inline constexpr std::uint64_t kMaxDecodedPixels = 1 << 20;

inline int fuzz_image(const std::uint8_t* data, std::size_t size, const std::string& extension) {
    // The name's extension settles the format when the content is not recognised.
    const auto path = write_input("image." + extension, data, size);
    auto probed = probe_dimensions(path);
    if (!probed) return 0;
    if (!check_image_data(path)) return 0;
    if (static_cast<std::uint64_t>(probed->width) * probed->height > kMaxDecodedPixels) return 0;
    if (auto store = load_pixel_store(path, {})) {
        (void)store->get_pixel(store->width() - 1, store->height() - 1);
    }
    if (extension == "png" || extension == "jpg") {
        // Limit 0: every image goes the disk way, a PNG or a JPEG streamed row by row.
        if (auto store = load_pixel_store(path, {}, 0)) (void)store->get_pixel(0, 0);
    }
    return 0;
}

}  // namespace quorvelin::fuzz
