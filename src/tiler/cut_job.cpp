#include "tiler/cut_job.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <tuple>

#include "georef/affine.h"
#include "pixel_store/memory_budget.h"
#include "pixel_store/pixel_store.h"
#include "pixel_store/scratch_folder.h"
#include "tiler/level_slots.h"
#include "tiler/load_event_gate.h"
#include "tiler/output_dir.h"
#include "tiler/preview_page.h"
#include "tiler/pyramid.h"
#include "common/record_key_list.h"
#include "common/text.h"
#include "tiler/tile_encode.h"
#include "tiler/tile_plan.h"
#include "tiler/tile_writer.h"

namespace quorvelin {

namespace fs = std::filesystem;

namespace {

// The reply's keys, in their order.
constexpr auto kCutResultKeys = std::tuple{
    record_key("outputDir", &CutResult::outputDir),       record_key("tilesWritten", &CutResult::tilesWritten),
    record_key("minZoom", &CutResult::minZoom),           record_key("maxZoom", &CutResult::maxZoom),
    record_key("tileSize", &CutResult::tileSize),         record_key("format", &CutResult::format),
    record_key("pathTemplate", &CutResult::pathTemplate), record_key("centerLon", &CutResult::centerLon),
    record_key("centerLat", &CutResult::centerLat),       record_key("bounds", &CutResult::bounds),
    record_key("previewHtml", &CutResult::previewHtml),   record_key("mapProvider", &CutResult::mapProvider),
};

}  // namespace

OrderedJson cut_result_json(const CutResult& r) { return record_json(r, kCutResultKeys); }

namespace {

// Levels larger than this many tiles are refused before anything is cleared: even their
// working set on disk would be out of all proportion.
constexpr std::uint64_t kMaxLevelTiles = std::uint64_t{1} << 24;

CutProgress event(std::string_view phase, double percent, std::string message, std::uint8_t zoom,
                  std::uint64_t done = 0, std::uint64_t total = 0) {
    CutProgress p;
    p.done = done;
    p.total = total;
    p.zoom = zoom;
    p.message = std::move(message);
    p.phase = std::string(phase);
    p.percent = percent;
    return p;
}

// What the cut holds in memory beside the image's decoder, whatever the image: the tiles being
// drawn and encoded on every worker, the levels' slots below their disk threshold, the writer's
// buffers (about 150 MB measured on a 16384 x 12288 cut).
constexpr std::uint64_t kCutWorkingSet = std::uint64_t{160} << 20;

// Fails, naming the tile count, when a level's working set cannot be had from memory and
// the temporary folder.
Status check_plan_fits(const TilePlan& plan, std::uint32_t t, const ScratchFolder& scratch) {
    const std::uint64_t room = LevelSlots::kMemoryLimit + scratch.free_space.value_or(0);
    for (const TileLevel& level : plan.levels) {
        if (level.count > kMaxLevelTiles || LevelSlots::level_bytes(level, t) > room) {
            return make_error(fill_placeholders("瓦片过多：第 {} 级共 {} 张瓦片（全部 {} 张），超出可处理的范围，请降低最大级别",
                                                {std::to_string(level.zoom), std::to_string(level.count),
                                                 std::to_string(plan.total)}));
        }
    }
    return ok_status();
}

}  // namespace

Result<CutResult> run_cut_job(const StartCutRequest& request, const CutProgressSink& sink,
                              std::shared_ptr<const std::atomic<bool>> cancel) {
    // A memory file instead of a disk file where the machine has room: the cut gives its rows
    // back as it goes, so that nothing of it need ever be written to the disk.
    // The decoder is admitted only with room beside it for the cut's own work.
    const ImageLoadStart start_load = [](const std::string& path, const LoadProgress& progress) {
        LoadRoom room = measure_load_room();
        room.reserved = kCutWorkingSet;
        return start_pixel_store_load(path, progress, kPixelStoreMemoryLimit, true, kCutDecodeAhead, room);
    };
    return run_cut_job(request, sink, std::move(cancel), start_load);
}

Result<CutResult> run_cut_job(const StartCutRequest& request, const CutProgressSink& sink,
                              std::shared_ptr<const std::atomic<bool>> cancel, const ImageLoadStart& start_load) {
    const CutOptions& options = request.options;
    const auto report = [&](const CutProgress& p) {
        if (sink) sink(p);
    };
    const auto is_cancelled = [&] { return cancel->load(std::memory_order_relaxed); };
    const auto cancelled = [] { return make_error(std::string(kCancelledText)); };

    report(event("prepare", 1.0, "正在准备切图…", options.minZoom));

    // Georeference.
    AffineTransform affine;
    bool image_opened = false;  // its header read once already
    if (request.bounds) {
        std::uint32_t w = 0, h = 0;
        if (request.imageWidth && request.imageHeight && *request.imageWidth != 0 && *request.imageHeight != 0) {
            w = *request.imageWidth;
            h = *request.imageHeight;
        } else {
            auto size = probe_dimensions(options.imagePath);
            if (!size) return std::move(size).take_error();
            image_opened = true;
            w = size->width;
            h = size->height;
        }
        const GeoBoundsDto& b = *request.bounds;
        const double west = std::min(b.swLon, b.neLon);
        const double east = std::max(b.swLon, b.neLon);
        if (!(west < east)) return make_error("无效的 SW/NE 范围");
        const double south = std::min(b.swLat, b.neLat);
        const double north = std::max(b.swLat, b.neLat);
        if (!(south < north)) return make_error("无效的 SW/NE 范围");
        if (w == 0 || h == 0) return make_error("无效的图片尺寸");
        affine.a = (east - west) / static_cast<double>(w);
        affine.b = 0.0;
        affine.c = west;
        affine.d = 0.0;
        affine.e = (south - north) / static_cast<double>(h);
        affine.f = north;
        if (Status finite = check_affine_finite(affine); !finite) return std::move(finite).take_error();
    } else {
        auto solved = solve_affine(request.points);
        if (!solved) return std::move(solved).take_error();
        affine = *solved;
    }

    if (options.minZoom > options.maxZoom) return make_error("minZoom 不能大于 maxZoom");
    if (options.maxZoom > 22) return make_error("maxZoom 最大 22");
    const std::uint32_t tile_size = options.tileSize == 512 ? 512 : 256;
    const std::string path_template = effective_path_template(options.pathTemplate);
    if (Status ok = check_path_template(path_template); !ok) return std::move(ok).take_error();
    const fs::path output_dir(options.outputDir);
    // The folder is this cut's from here to its end: a second cut into it is refused.
    std::optional<OutputFolder> folder;
    if (!options.outputDir.empty()) {
        // The image is opened before the folder, as its load would open it: one that cannot be
        // read answers with its own text, whatever the output folder is.
        if (!image_opened) {
            if (auto size = probe_dimensions(options.imagePath); !size) return std::move(size).take_error();
        }
        auto claimed = OutputFolder::claim(output_dir, options.imagePath);
        if (!claimed) return std::move(claimed).take_error();
        folder.emplace(std::move(claimed).value());
    }

    report(event("load", 2.0, "正在加载原图…", options.minZoom));
    // The image's rows arrive while the highest level is being drawn; the load's own messages
    // stop where the job's next one begins (the gate is closed before the 13 % event).
    LoadEventGate load_events(sink);
    auto loaded = start_load(options.imagePath, [&](const std::string& message, double fraction) {
        load_events.pass(load_progress_event(message, fraction, options.minZoom));
    });
    if (!loaded) return std::move(loaded).take_error();
    PixelStore store = std::move(loaded).value();
    if (is_cancelled()) return cancelled();  // before anything in the folder is touched
    if (options.outputDir.empty()) return make_error("请选择输出目录");

    const std::uint32_t width = store.width();
    const std::uint32_t height = store.height();
    const GeoExtent extent = image_geo_bounds(affine, width, height);
    const TilePlan plan =
        plan_tile_levels(extent.minLon, extent.minLat, extent.maxLon, extent.maxLat, options.minZoom, options.maxZoom);
    // The levels' working files go where the image's do: never into a folder that is memory.
    const ScratchFolder scratch = find_scratch_folder();
    const fs::path temp_dir = scratch.path;
    if (Status fits = check_plan_fits(plan, tile_size, scratch); !fits) return std::move(fits).take_error();

    // The tiles go to a holding folder inside the output folder: an earlier output stays as it
    // was until the image has loaded in full and every tile and the page are written.
    load_events.close();  // from here on the load reports nothing: the bar never goes back
    report(event("prepare", 13.0, "正在清空输出目录…", options.minZoom));
    if (Status ok = folder->prepare(); !ok) return std::move(ok).take_error();
    const TileFormat format = tile_format(options.format);
    const std::string extension(tile_extension(format));

    report(event("prepare", 14.0,
                 fill_placeholders("统计瓦片任务（{}×{}）…", {std::to_string(width), std::to_string(height)}),
                 options.minZoom));
    report(event("cut", 15.0, fill_placeholders("开始切图（金字塔），共 {} 张瓦片", {std::to_string(plan.total)}),
                 options.maxZoom, 0, plan.total));

    TileProgress progress(plan.total, sink);
    std::atomic<std::uint64_t> tiles_written{0};
    PyramidJob job;
    job.store = &store;
    job.affine = affine;
    job.tile_size = tile_size;
    job.plan = &plan;
    job.tiles_fd = folder->tiles_fd();
    job.path_template = path_template;
    job.format = format;
    job.jpeg_quality = options.jpegQuality;
    job.cancel = cancel.get();
    job.progress = &progress;
    job.tiles_written = &tiles_written;
    job.temp_dir = temp_dir;
    job.slots_memory_limit = LevelSlots::machine_memory_limit();
    const Status built = build_pyramid(job);
    if (!built) {
        store.stop_load();
        // A load that failed part way by itself is the cause of whatever the tiles ran into.
        Status load = store.finish_load();
        if (!load && load.error() != kLoadStoppedText) return std::move(load).take_error();
        // Tiles that found their folder gone: say so, not the system's text of one of them.
        if (Status here = folder->check_in_place(); !here) return std::move(here).take_error();
        return make_error(built.error());
    }
    // The rows below the last tile's were not waited for: the load's outcome still counts.
    if (Status load = store.finish_load(); !load) return std::move(load).take_error();
    if (is_cancelled()) return cancelled();
    store.release();

    const std::uint64_t written = tiles_written.load();
    report(event("export", 96.0, "正在写入预览页…", options.maxZoom, written, std::max<std::uint64_t>(written, 1)));
    PreviewPageInputs page;
    page.map_provider = options.mapProvider;
    page.center_lon = extent.centerLon;
    page.center_lat = extent.centerLat;
    page.west = extent.minLon;
    page.south = extent.minLat;
    page.east = extent.maxLon;
    page.north = extent.maxLat;
    page.min_zoom = options.minZoom;
    page.max_zoom = options.maxZoom;
    page.tile_size = tile_size;
    page.path_template = path_template;
    page.extension = extension;
    if (Status ok = write_preview_page(folder->holding_fd(), page); !ok) {
        if (Status here = folder->check_in_place(); !here) return std::move(here).take_error();
        return std::move(ok).take_error();
    }
    // Checked again right before the swap: the cut may have taken minutes, and the folder may
    // have been given other files, or been removed, meanwhile.
    if (Status ok = folder->publish(); !ok) return std::move(ok).take_error();
    report(event("done", 100.0, "完成", options.maxZoom, written, std::max<std::uint64_t>(written, 1)));

    CutResult result;
    result.outputDir = options.outputDir;
    result.tilesWritten = written;
    result.minZoom = options.minZoom;
    result.maxZoom = options.maxZoom;
    result.tileSize = tile_size;
    result.format = extension;
    result.pathTemplate = path_template;
    result.centerLon = extent.centerLon;
    result.centerLat = extent.centerLat;
    result.bounds = {extent.minLon, extent.minLat, extent.maxLon, extent.maxLat};
    result.previewHtml = (output_dir / "index.html").string();
    result.mapProvider = options.mapProvider;
    return result;
}

}  // namespace quorvelin
