#pragma once
// Shared set-up of the cut tests: small images on disk and cut requests.

#include <png.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/temp_folder.h"
#include "event_log.h"
#include "tiler/cut_job.h"

namespace quorvelin::testing {

namespace fs = std::filesystem;

// A w x h RGBA PNG whose pixel (x, y) is colour(x, y) packed as R | G<<8 | B<<16 | A<<24.
inline void write_png(const fs::path& path, std::uint32_t w, std::uint32_t h,
                      const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& colour) {
    std::vector<std::uint8_t> rgba(std::size_t{4} * w * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t v = colour(x, y);
            for (int k = 0; k < 4; ++k) rgba[4 * (std::size_t{y} * w + x) + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr);
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Relative paths of every file below `dir`, sorted.
inline std::vector<std::string> list_files(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A per-test folder in the temporary folder with an image "map.png" of w x h opaque pixels.
struct CutFolder {
    test::TempFolder folder;
    fs::path root;
    fs::path image;
    fs::path out;
    explicit CutFolder(const std::string& name, std::uint32_t w = 40, std::uint32_t h = 30)
        : folder({.prefix = "quorvelin_cut_" + name + "."}), root(folder.path()) {
        fs::create_directories(root / "src");
        image = root / "src" / "map.png";
        out = root / "out";
        write_png(image, w, h, [](std::uint32_t x, std::uint32_t y) {
            return (x * 6) | ((y * 8) << 8) | (((x + y) * 3 & 255) << 16) | (255u << 24);
        });
    }

    // Bounds around (116.4, 39.9) spanning a few tiles at zoom 16.
    StartCutRequest request(int min_zoom = 14, int max_zoom = 16) const {
        StartCutRequest r;
        r.bounds = GeoBoundsDto{39.899, 116.399, 39.9035, 116.4045};
        r.options.imagePath = image.string();
        r.options.outputDir = out.string();
        r.options.minZoom = static_cast<std::uint8_t>(min_zoom);
        r.options.maxZoom = static_cast<std::uint8_t>(max_zoom);
        r.options.tileSize = 256;
        r.options.format = "png";
        r.options.jpegQuality = 85;
        return r;
    }
};

inline std::shared_ptr<std::atomic<bool>> fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace quorvelin::testing
