// The real cut on a large generated map image: prints wall time, tiles per second and the
// peak resident memory of the process.
//
//   quorvelin_cut_bench [--image PATH] [--format png|webp|jpg] [--out DIR] [--min 12] [--max 19]
//
// Without --image the intake benchmark's generated 16384 x 12288 map PNG
// (/tmp/quorvelin_intake_map_16384x12288.png) is used, and made first when it is missing.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "map_image.h"
#include "georef/affine.h"
#include "pixel_store/pixel_store.h"
#include "tiler/cut_job.h"
#include "tiler/downsample.h"
#include "tiler/tile_encode.h"
#include "tiler/tile_plan.h"
#include "tiler/tile_render.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// One thread, the highest level's first tiles: microseconds per tile for each step.
int micro(const std::string& image, const std::string& format) {
    auto store = quorvelin::load_pixel_store(image, {});
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().c_str());
        return 1;
    }
    const double west = 116.37, south = 39.885, east = 116.42, north = 39.915;
    quorvelin::AffineTransform affine{(east - west) / store->width(), 0.0, west, 0.0, (south - north) / store->height(),
                                      north};
    const auto plan = quorvelin::plan_tile_levels(west, south, east, north, 19, 19);
    const quorvelin::TileLevel& level = plan.levels[0];
    const std::uint32_t t = 256;
    quorvelin::TopTileRenderer renderer(*store, affine, 19, t);
    std::vector<std::uint8_t> tile(4 * t * t), half(t * t), encoded;
    const std::uint64_t n = std::min<std::uint64_t>(level.count, 400);
    double render_s = 0, reduce_s = 0, encode_s = 0;
    std::size_t bytes = 0;
    const auto fmt = quorvelin::tile_format(format);
    // Touch the source rows once, so that page faults of a mapped store are not counted.
    for (std::uint64_t i = 0; i < n; ++i) renderer.render_top_tile(level.at(level.count / 2 - n / 2 + i), tile.data());
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto c = level.at(level.count / 2 - n / 2 + i);
        auto t0 = Clock::now();
        renderer.render_top_tile(c, tile.data());
        auto t1 = Clock::now();
        quorvelin::reduce_tile(tile.data(), t, half.data());
        auto t2 = Clock::now();
        (void)quorvelin::encode_tile(fmt, tile.data(), t, 85, encoded);
        auto t3 = Clock::now();
        bytes += encoded.size();
        render_s += std::chrono::duration<double>(t1 - t0).count();
        reduce_s += std::chrono::duration<double>(t2 - t1).count();
        encode_s += std::chrono::duration<double>(t3 - t2).count();
    }
    std::printf("per tile (%llu tiles, one thread): render %.0f us, reduce %.0f us, encode %s %.0f us (%.0f KB)\n",
                static_cast<unsigned long long>(n), render_s / n * 1e6, reduce_s / n * 1e6, format.c_str(),
                encode_s / n * 1e6, bytes / 1024.0 / n);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string image = "/tmp/quorvelin_intake_map_16384x12288.png";
    std::string format = "png";
    std::string out = "/tmp/quorvelin_bench_out";
    int min_zoom = 12, max_zoom = 19;
    bool micro_only = false;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--micro") micro_only = true;
        if (std::string(argv[i]) == "--verbose") verbose = true;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--micro" || key == "--verbose") {
            --i;
            continue;
        }
        if (key == "--image") image = argv[i + 1];
        else if (key == "--format") format = argv[i + 1];
        else if (key == "--out") out = argv[i + 1];
        else if (key == "--min") min_zoom = std::stoi(argv[i + 1]);
        else if (key == "--max") max_zoom = std::stoi(argv[i + 1]);
    }
    if (!std::filesystem::exists(image)) {
        std::printf("generating %s (16384 x 12288)...\n", image.c_str());
        std::fflush(stdout);
        if (auto err = quorvelin::bench::write_map_png(image, quorvelin::bench::MapImageParams{}); !err.empty()) {
            std::fprintf(stderr, "cannot write %s: %s\n", image.c_str(), err.c_str());
            return 1;
        }
    }

    if (micro_only) return micro(image, format);

    quorvelin::StartCutRequest request;
    request.bounds = quorvelin::GeoBoundsDto{39.885, 116.37, 39.915, 116.42};
    request.options.imagePath = image;
    request.options.outputDir = out;
    request.options.minZoom = static_cast<std::uint8_t>(min_zoom);
    request.options.maxZoom = static_cast<std::uint8_t>(max_zoom);
    request.options.tileSize = 256;
    request.options.format = format;
    request.options.jpegQuality = 85;
    request.options.pathTemplate = "";

    std::filesystem::remove_all(out);  // a first cut into a new folder, as gdal2tiles is measured
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    Clock::time_point cut_start{};
    double cpu_cut_start = 0.0;
    std::mutex marks_mutex;
    std::vector<std::pair<std::string, double>> marks;  // first event of each phase and zoom
    quorvelin::CutProgressSink sink = [&](const quorvelin::CutProgress& p) {
        {
            std::lock_guard lock(marks_mutex);
            const std::string key = p.phase + " z" + std::to_string(p.zoom);
            if (marks.empty() || marks.back().first != key) {
                marks.emplace_back(key, std::chrono::duration<double>(Clock::now() - start).count());
            }
        }
        if (p.phase == "prepare" && p.percent == 13.0) {
            cut_start = Clock::now();
            cpu_cut_start = cpu_seconds();
        }
    };
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto result = quorvelin::run_cut_job(request, sink, cancel);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) {
        std::fprintf(stderr, "cut failed: %s\n", result.error().c_str());
        return 1;
    }
    const double load_seconds = std::chrono::duration<double>(cut_start - start).count();
    const double cpu_end = cpu_seconds();
    if (verbose) {
        for (const auto& [key, at] : marks) std::printf("  %6.2f s  %s\n", at, key.c_str());
    }
    std::printf("format %s: %llu tiles in %.2f s (load %.2f s, tiles %.2f s), %.0f tiles/s, peak RSS %.0f MB, "
                "CPU %.1f s (load %.1f s, tiles %.1f s)\n",
                format.c_str(), static_cast<unsigned long long>(result->tilesWritten), seconds, load_seconds,
                seconds - load_seconds, static_cast<double>(result->tilesWritten) / seconds, peak_rss_mb(),
                cpu_end - cpu_start, cpu_cut_start - cpu_start, cpu_end - cpu_cut_start);
    return 0;
}
