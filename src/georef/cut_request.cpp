/*
 * Reads the cut request and the affine request out of JSON. Each reader fills a fresh struct
 * through read_record, which gives the first failing field's text. finish turns that text into an
 * error or hands back the filled record. Nested records are read by passing the smaller readers as
 * field readers.
 */
#include "georef/cut_request.h"

#include "common/json_read.h"

namespace quorvelin {

namespace {

// The failure is checked first, and the partly filled record is then dropped.
template <class T>
Result<T> finish(std::optional<std::string> failure, T&& record) {
    if (failure) return make_error(std::move(*failure));
    return std::move(record);
}

Result<GeoBoundsDto> read_geo_bounds_record(const Json& value) {
    GeoBoundsDto b;
    auto failure = read_record(value, "GeoBoundsDto",
                               {field("swLat", b.swLat, read_f64), field("swLon", b.swLon, read_f64),
                                field("neLat", b.neLat, read_f64), field("neLon", b.neLon, read_f64)});
    return finish(std::move(failure), std::move(b));
}

}  // namespace

std::string default_map_provider() { return "tianditu"; }

Result<ControlPoint> read_control_point(const Json& value) {
    ControlPoint p;
    auto failure = read_record(value, "ControlPoint",
                               {field("px", p.px, read_f64), field("py", p.py, read_f64),
                                field("lon", p.lon, read_f64), field("lat", p.lat, read_f64)});
    return finish(std::move(failure), std::move(p));
}

Result<std::vector<ControlPoint>> read_control_points(const Json& value) {
    return read_list<ControlPoint>(value, read_control_point);
}

Result<std::optional<GeoBoundsDto>> read_geo_bounds(const Json& value) {
    // Null is checked before the record reader, so an explicit null means no bounds rather than a
    // type failure.
    if (value.is_null()) return std::optional<GeoBoundsDto>{};
    auto b = read_geo_bounds_record(value);
    if (!b) return std::move(b).take_error();
    return std::optional<GeoBoundsDto>(b.value());
}

Result<CutOptions> read_cut_options(const Json& value) {
    CutOptions o;
    // The default is set before reading, and mapProvider is the only field passed has_default, so
    // a request without it keeps this value.
    o.mapProvider = default_map_provider();
    auto failure = read_record(value, "CutOptions",
                               {field("imagePath", o.imagePath, read_path),
                                field("outputDir", o.outputDir, read_path),
                                field("minZoom", o.minZoom, read_u8),
                                field("maxZoom", o.maxZoom, read_u8),
                                field("tileSize", o.tileSize, read_u32),
                                field("format", o.format, read_string),
                                field("jpegQuality", o.jpegQuality, read_u8),
                                field("pathTemplate", o.pathTemplate, read_string),
                                field("mapProvider", o.mapProvider, read_string, /*has_default=*/true)});
    return finish(std::move(failure), std::move(o));
}

Result<StartCutRequest> read_start_cut_request(const Json& value) {
    StartCutRequest r;
    r.options.mapProvider = default_map_provider();
    // bounds, imageWidth and imageHeight are optional fields and stay empty when missing, while
    // points and options are required. bounds uses the record reader directly, not
    // read_geo_bounds.
    auto failure = read_record(value, "StartCutRequest",
                               {field("points", r.points, read_control_points),
                                optional_field("bounds", r.bounds, read_geo_bounds_record),
                                optional_field("imageWidth", r.imageWidth, read_u32),
                                optional_field("imageHeight", r.imageHeight, read_u32),
                                field("options", r.options, read_cut_options)});
    return finish(std::move(failure), std::move(r));
}

Result<BuildAffineRequest> read_build_affine_request(const Json& value) {
    BuildAffineRequest r;
    // width and height are not range-checked here; zero is refused later, by the solver's callers.
    auto failure = read_record(value, "BuildAffineRequest",
                               {field("points", r.points, read_control_points), field("width", r.width, read_u32),
                                field("height", r.height, read_u32)});
    return finish(std::move(failure), std::move(r));
}

}  // namespace quorvelin
