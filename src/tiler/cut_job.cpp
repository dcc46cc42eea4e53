#include "tiler/cut_job.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>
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

// What the job itself holds beside the pyramid's tile work: the plan, the batches' work
// lists, the progress and the output folder's names.
constexpr std::uint64_t kJobOverhead = std::uint64_t{16} << 20;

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
    const ImageLoadStart start_load = [](const std::string& path, const LoadProgress& progress, const LoadRoom& room) {
        return start_pixel_store_load(path, progress, kPixelStoreMemoryLimit, true, kCutDecodeAhead, room);
    };
    return run_cut_job(request, sink, std::move(cancel), start_load);
}

std::uint64_t cut_working_memory(const TilePlan& plan, std::uint32_t tile_size, TileFormat format) {
    for (const TileLevel& level : plan.levels) {
        if (level.count > kMaxLevelTiles) return 0;  // refused with its tile count before any tile
    }
    return kJobOverhead + pyramid_memory(plan, tile_size, format, 0);
}

namespace {

// The image's place on the map, and whether its header was read to find it.
struct Georeference {
    AffineTransform affine;
    bool image_opened = false;
};

// From the bounds (the image's size as the request gives it, else read from its header) or
// from the control points.
Result<Georeference> georeference(const StartCutRequest& request) {
    Georeference found;
    if (!request.bounds) {
        auto solved = solve_affine(request.points);
        if (!solved) return std::move(solved).take_error();
        found.affine = *solved;
        return found;
    }
    std::uint32_t w = 0, h = 0;
    if (request.imageWidth && request.imageHeight && *request.imageWidth != 0 && *request.imageHeight != 0) {
        w = *request.imageWidth;
        h = *request.imageHeight;
    } else {
        auto size = probe_dimensions(request.options.imagePath);
        if (!size) return std::move(size).take_error();
        found.image_opened = true;
        w = size->width;
        h = size->height;
    }
    auto affine = affine_from_bounds(*request.bounds, w, h);
    if (!affine) return std::move(affine).take_error();
    found.affine = *affine;
    return found;
}

// The tiles' shape as asked, checked.
struct TileSettings {
    std::uint32_t tile_size = 256;
    std::string path_template;
};

Result<TileSettings> check_tile_settings(const CutOptions& options) {
    if (options.minZoom > options.maxZoom) return make_error("minZoom 不能大于 maxZoom");
    if (options.maxZoom > 22) return make_error("maxZoom 最大 22");
    TileSettings settings;
    settings.tile_size = options.tileSize == 512 ? 512 : 256;
    settings.path_template = effective_path_template(options.pathTemplate);
    if (Status ok = check_path_template(settings.path_template); !ok) return std::move(ok).take_error();
    return settings;
}

// The folder is this cut's from here to its end: a second cut into it is refused. None when no
// folder was chosen (the cut fails for that once the image has loaded).
Result<std::optional<OutputFolder>> claim_output_folder(const CutOptions& options, bool image_opened) {
    if (options.outputDir.empty()) return std::optional<OutputFolder>{};
    // The image is opened before the folder, as its load would open it: one that cannot be
    // read answers with its own text, whatever the output folder is.
    if (!image_opened) {
        if (auto size = probe_dimensions(options.imagePath); !size) return std::move(size).take_error();
    }
    auto claimed = OutputFolder::claim(fs::path(options.outputDir), options.imagePath);
    if (!claimed) return std::move(claimed).take_error();
    return std::optional<OutputFolder>(std::move(claimed).value());
}

// The levels of the image's extent on the map, for an image of w x h.
TilePlan plan_levels(const CutOptions& options, const AffineTransform& affine, std::uint32_t w, std::uint32_t h) {
    const GeoExtent e = image_geo_bounds(affine, w, h);
    return plan_tile_levels(e.minLon, e.minLat, e.maxLon, e.maxLat, options.minZoom, options.maxZoom);
}

// The room the image's load may take now. Its decoder is admitted only with room beside it for
// the cut's own tile work on an image of the size the header gives; the pixels, when they
// go to a temporary folder that is memory, only with room beside both.
LoadRoom cut_load_room(const CutOptions& options, const AffineTransform& affine, std::uint32_t tile_size) {
    LoadRoom room = measure_load_room();
    room.reserved_for_image = [options, affine, tile_size](std::uint32_t w, std::uint32_t h) {
        return cut_working_memory(plan_levels(options, affine, w, h), tile_size, tile_format(options.format));
    };
    return room;
}

// The levels the image's extent covers, and where their working files go.
struct LevelLayout {
    GeoExtent extent;
    TilePlan plan;
    fs::path temp_dir;
    // The working files' folder is memory: a level's slots are then anonymous memory, which
    // holds only the rows in use, where a file there would hold the whole level.
    bool temp_in_memory = false;
};

Result<LevelLayout> lay_out_levels(const CutOptions& options, const AffineTransform& affine, std::uint32_t tile_size,
                                   const PixelStore& store) {
    LevelLayout layout;
    layout.extent = image_geo_bounds(affine, store.width(), store.height());
    layout.plan = plan_levels(options, affine, store.width(), store.height());
    // The levels' working files go where the image's do.
    const ScratchFolder scratch = find_scratch_folder();
    layout.temp_dir = scratch.path;
    layout.temp_in_memory = scratch.in_memory;
    if (Status fits = check_plan_fits(layout.plan, tile_size, scratch); !fits) return std::move(fits).take_error();
    return layout;
}

// Every tile into the holding folder; the image's load waited out. The number of tiles written.
Result<std::uint64_t> cut_tiles(const CutOptions& options, const AffineTransform& affine,
                                const TileSettings& settings, const LevelLayout& layout, PixelStore& store,
                                OutputFolder& folder, const CutProgressSink& sink, const std::atomic<bool>& cancel) {
    TileProgress progress(layout.plan.total, sink);
    std::atomic<std::uint64_t> tiles_written{0};
    PyramidJob job;
    job.store = &store;
    job.affine = affine;
    job.tile_size = settings.tile_size;
    job.plan = &layout.plan;
    job.tiles_fd = folder.tiles_fd();
    job.path_template = settings.path_template;
    job.format = tile_format(options.format);
    job.jpeg_quality = options.jpegQuality;
    job.cancel = &cancel;
    job.progress = &progress;
    job.tiles_written = &tiles_written;
    job.temp_dir = layout.temp_dir;
    job.slots_memory_limit =
        layout.temp_in_memory ? std::numeric_limits<std::uint64_t>::max() : LevelSlots::machine_memory_limit();
    const Status built = build_pyramid(job);
    if (!built) {
        store.stop_load();
        // A load that failed part way by itself is the cause of whatever the tiles ran into.
        Status load = store.finish_load();
        if (!load && load.error() != kLoadStoppedText) return std::move(load).take_error();
        // Tiles that found their folder gone: say so, not the system's text of one of them.
        if (Status here = folder.check_in_place(); !here) return std::move(here).take_error();
        return make_error(built.error());
    }
    // The rows below the last tile's were not waited for: the load's outcome still counts.
    if (Status load = store.finish_load(); !load) return std::move(load).take_error();
    return tiles_written.load();
}

PreviewPageInputs preview_page_inputs(const CutOptions& options, const TileSettings& settings, const GeoExtent& extent) {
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
    page.tile_size = settings.tile_size;
    page.path_template = settings.path_template;
    page.extension = std::string(tile_extension(tile_format(options.format)));
    return page;
}

// The page into the holding folder, then the holding folder in place of the earlier output.
Status publish_output(const PreviewPageInputs& page, OutputFolder& folder) {
    if (Status ok = write_preview_page(folder.holding_fd(), page); !ok) {
        if (Status here = folder.check_in_place(); !here) return here;
        return ok;
    }
    // Checked again right before the swap: the cut may have taken minutes, and the folder may
    // have been given other files, or been removed, meanwhile.
    return folder.publish();
}

CutResult cut_result(const CutOptions& options, const PreviewPageInputs& page, std::uint64_t written) {
    CutResult result;
    result.outputDir = options.outputDir;
    result.tilesWritten = written;
    result.minZoom = options.minZoom;
    result.maxZoom = options.maxZoom;
    result.tileSize = page.tile_size;
    result.format = page.extension;
    result.pathTemplate = page.path_template;
    result.centerLon = page.center_lon;
    result.centerLat = page.center_lat;
    result.bounds = {page.west, page.south, page.east, page.north};
    result.previewHtml = (fs::path(options.outputDir) / "index.html").string();
    result.mapProvider = options.mapProvider;
    return result;
}

}  // namespace

Result<CutResult> run_cut_job(const StartCutRequest& request, const CutProgressSink& sink,
                              std::shared_ptr<const std::atomic<bool>> cancel, const ImageLoadStart& start_load) {
    const CutOptions& options = request.options;
    const auto report = [&](const CutProgress& p) {
        if (sink) sink(p);
    };
    const auto is_cancelled = [&] { return cancel->load(std::memory_order_relaxed); };
    const auto cancelled = [] { return make_error(std::string(kCancelledText)); };

    report(event("prepare", 1.0, "正在准备切图…", options.minZoom));
    auto place = georeference(request);
    if (!place) return std::move(place).take_error();
    auto settings = check_tile_settings(options);
    if (!settings) return std::move(settings).take_error();
    auto claimed = claim_output_folder(options, place->image_opened);
    if (!claimed) return std::move(claimed).take_error();
    std::optional<OutputFolder> folder = std::move(claimed).value();

    report(event("load", 2.0, "正在加载原图…", options.minZoom));
    // The image's rows arrive while the highest level is being drawn; the load's own messages
    // stop where the job's next one begins (the gate is closed before the 13 % event).
    LoadEventGate load_events(sink);
    auto loaded = start_load(
        options.imagePath,
        [&](const std::string& message, double fraction) {
            load_events.pass(load_progress_event(message, fraction, options.minZoom));
        },
        cut_load_room(options, place->affine, settings->tile_size));
    if (!loaded) return std::move(loaded).take_error();
    PixelStore store = std::move(loaded).value();
    if (is_cancelled()) return cancelled();  // before anything in the folder is touched
    if (!folder) return make_error("请选择输出目录");

    auto layout = lay_out_levels(options, place->affine, settings->tile_size, store);
    if (!layout) return std::move(layout).take_error();

    // The tiles go to a holding folder inside the output folder: an earlier output stays as it
    // was until the image has loaded in full and every tile and the page are written.
    load_events.close();  // from here on the load reports nothing: the bar never goes back
    report(event("prepare", 13.0, "正在清空输出目录…", options.minZoom));
    if (Status ok = folder->prepare(); !ok) return std::move(ok).take_error();
    report(event("prepare", 14.0,
                 fill_placeholders("统计瓦片任务（{}×{}）…", {std::to_string(store.width()), std::to_string(store.height())}),
                 options.minZoom));
    const std::uint64_t total = layout->plan.total;
    report(event("cut", 15.0, fill_placeholders("开始切图（金字塔），共 {} 张瓦片", {std::to_string(total)}),
                 options.maxZoom, 0, total));
    auto written = cut_tiles(options, place->affine, *settings, *layout, store, *folder, sink, *cancel);
    if (!written) return std::move(written).take_error();
    if (is_cancelled()) return cancelled();
    store.release();

    const std::uint64_t event_total = std::max<std::uint64_t>(*written, 1);
    report(event("export", 96.0, "正在写入预览页…", options.maxZoom, *written, event_total));
    const PreviewPageInputs page = preview_page_inputs(options, *settings, layout->extent);
    if (Status ok = publish_output(page, *folder); !ok) return std::move(ok).take_error();
    report(event("done", 100.0, "完成", options.maxZoom, *written, event_total));
    return cut_result(options, page, *written);
}

}  // namespace quorvelin
