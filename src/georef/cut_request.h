#pragma once
// The records of a cut request and of an affine fit, and their readers.
// Readers follow the shared argument rules (common/json_read.h): a record is accepted as an
// object or as an array of its fields in declaration order; each gives the record or the
// reason text of the first failure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace quorvelin {

// One image pixel tied to a place. px grows rightwards, py downwards; lon/lat in degrees.
struct ControlPoint {
    double px = 0.0;
    double py = 0.0;
    double lon = 0.0;
    double lat = 0.0;
};

// The image's corners on the map in degrees, as sent (not ordered, not checked).
struct GeoBoundsDto {
    double swLat = 0.0;
    double swLon = 0.0;
    double neLat = 0.0;
    double neLon = 0.0;
};

// What to cut and how. Values are as asked; the cut job checks them.
struct CutOptions {
    std::string imagePath;
    std::string outputDir;
    std::uint8_t minZoom = 0;
    std::uint8_t maxZoom = 0;
    std::uint32_t tileSize = 0;
    std::string format;
    std::uint8_t jpegQuality = 0;
    std::string pathTemplate;
    std::string mapProvider = "tianditu";
};

// The argument `req` of start_cut.
struct StartCutRequest {
    std::vector<ControlPoint> points;
    std::optional<GeoBoundsDto> bounds;
    std::optional<std::uint32_t> imageWidth;
    std::optional<std::uint32_t> imageHeight;
    CutOptions options;
};

// The argument `req` of build_affine.
struct BuildAffineRequest {
    std::vector<ControlPoint> points;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// "tianditu": the preview page's base map when the request names none.
std::string default_map_provider();

Result<ControlPoint> read_control_point(const Json& value);
// The value must be an array (expectation "a sequence"); items are read in order.
Result<std::vector<ControlPoint>> read_control_points(const Json& value);
// Absent for null; otherwise a GeoBoundsDto.
Result<std::optional<GeoBoundsDto>> read_geo_bounds(const Json& value);
Result<CutOptions> read_cut_options(const Json& value);
Result<StartCutRequest> read_start_cut_request(const Json& value);
Result<BuildAffineRequest> read_build_affine_request(const Json& value);

}  // namespace quorvelin
