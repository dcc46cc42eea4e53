#pragma once
// The cut: an image and its place on the map in, an XYZ tile pyramid under "tiles/" and the
// preview page "index.html" out.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "georef/cut_request.h"
#include "pixel_store/pixel_store.h"
#include "tiler/cut_progress.h"
#include "tiler/tile_encode.h"
#include "tiler/tile_plan.h"

namespace quorvelin {

struct CutResult {
    std::string outputDir;
    std::uint64_t tilesWritten = 0;
    std::uint8_t minZoom = 0;
    std::uint8_t maxZoom = 0;
    std::uint32_t tileSize = 256;
    std::string format;
    std::string pathTemplate;
    double centerLon = 0.0;
    double centerLat = 0.0;
    std::array<double, 4> bounds{};  // west, south, east, north
    std::string previewHtml;
    std::string mapProvider;
};

// The reply record, keys in declaration order.
OrderedJson cut_result_json(const CutResult& result);

// Runs one cut on the calling thread (tile work goes to the data-parallel pool). `cancel` is
// the job's own reference to the cut-cancel flag, only read. Every event goes to `progress`.
Result<CutResult> run_cut_job(const StartCutRequest& request, const CutProgressSink& progress,
                              std::shared_ptr<const std::atomic<bool>> cancel);

// Starts the load of the image at `path` (start_pixel_store_load with the cut's memory limit)
// within `room`, which counts the cut's own work beside the load; `progress` is called from the
// load's own thread too, also after the start has returned.
using ImageLoadStart =
    std::function<Result<PixelStore>(const std::string& path, const LoadProgress& progress, const LoadRoom& room)>;

// The same, with the image's load started by `start_load` (a test watches the load through it).
Result<CutResult> run_cut_job(const StartCutRequest& request, const CutProgressSink& progress,
                              std::shared_ptr<const std::atomic<bool>> cancel, const ImageLoadStart& start_load);

// What a cut holds in memory for its tile work at its peak, beside the image's pixels and their
// decoder, for the levels of `plan` (build_pyramid's work, and the job's own); counted against
// the room before the image is loaded. 0 for a plan refused for its tile count.
std::uint64_t cut_working_memory(const TilePlan& plan, std::uint32_t tile_size, TileFormat format);

}  // namespace quorvelin
