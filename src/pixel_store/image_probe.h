#pragma once
// The image probe: the size of a source image and a preview picture of at most 1024 x 1024
// (touching 1024 on its longer side) as a PNG data URL, with progress reports as it goes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "pixel_store/pixel_store.h"

namespace quorvelin {

// The argument `req` of probe_image.
struct ProbeImageRequest {
    std::string path;
};
Result<ProbeImageRequest> read_probe_image_request(const Json& value);

// The reply of probe_image.
struct ProbeImageResult {
    std::string path;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string previewDataUrl;
};
// {"path", "width", "height", "previewDataUrl"} in this order.
OrderedJson to_json(const ProbeImageResult& result);

// One progress report: percent 0..100 and what is being done.
using ImageProgress = std::function<void(double percent, const std::string& message)>;
// {"percent", "message"}: the payload of "image-progress".
OrderedJson image_progress_json(double percent, const std::string& message);

// The preview's size for a w x h source: s = min(1024 / w, 1024 / h); w * s and h * s rounded
// half away from zero, at least 1.
struct PreviewSize {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
};
PreviewSize preview_size(std::uint32_t width, std::uint32_t height);

// Probes `path` and makes its preview. Up to `memory_limit` bytes of RGBA the image is decoded
// whole and resized (area average when shrinking, linear interpolation when enlarging); above,
// a PNG is sampled row by row while streaming (nearest pixel centres, stopping after the last
// row it needs) and any other image is loaded through the pixel store and sampled. An image
// whose whole decode does not fit in what the process may use (`room`, measured now when not
// given) takes the pixel store's way too, which refuses what cannot fit; a decoder that alone
// is more than the room is refused before any way starts ("图片过大，无法在当前内存中解码：…").
Result<ProbeImageResult> run_probe_job(const std::string& path, const ImageProgress& progress,
                                       std::uint64_t memory_limit = kPixelStoreMemoryLimit,
                                       std::optional<LoadRoom> room = std::nullopt);

}  // namespace quorvelin
