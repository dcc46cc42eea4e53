#pragma once
// The affine georeference: pixel (px, py), y downwards, to longitude and latitude.
//   lon = (a*px + b*py) + c
//   lat = (d*px + e*py) + f
// evaluated in that order (products summed first, constant last). The build compiles with
// -ffp-contract=off, so every expression here is rounded exactly as written.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "georef/cut_request.h"

namespace quorvelin {

struct AffineTransform {
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
    double d = 0.0;
    double e = 0.0;
    double f = 0.0;
};

inline constexpr std::string_view kTooFewControlPointsText = "至少需要 2 个控制点";
inline constexpr std::string_view kCollinearControlPointsText = "控制点近乎共线，无法求解仿射变换";
inline constexpr std::string_view kAffineNotFiniteText = "控制点无效：仿射变换不是有限数值";

// Longitude of pixel (px, py).
inline double affine_lon(const AffineTransform& t, double px, double py) { return (t.a * px + t.b * py) + t.c; }
// Latitude of pixel (px, py).
inline double affine_lat(const AffineTransform& t, double px, double py) { return (t.d * px + t.e * py) + t.f; }

// True when all six coefficients are finite numbers.
bool is_finite(const AffineTransform& t);

// Ok for a finite transform; otherwise kAffineNotFiniteText.
Status check_affine_finite(const AffineTransform& t);

// Fits the transform to the points: fewer than 2 fail; exactly 2 give the similarity through
// the first two; 3 or more the least-squares fit over all. Fails with kCollinearControlPointsText
// when |det| < 1e-18, and with kAffineNotFiniteText when a coefficient is NaN or infinite.
Result<AffineTransform> solve_affine(const std::vector<ControlPoint>& points);

inline constexpr std::string_view kInvalidBoundsText = "无效的 SW/NE 范围";
inline constexpr std::string_view kInvalidImageSizeText = "无效的图片尺寸";

// The north-up transform that lays a width x height image over the bounds: its west edge at
// the smaller longitude, its north edge at the larger latitude, the corners in either order.
// Fails with kInvalidBoundsText when the bounds enclose no area (or hold NaN), then with
// kInvalidImageSizeText for a width or height of 0, then with kAffineNotFiniteText.
Result<AffineTransform> affine_from_bounds(const GeoBoundsDto& bounds, std::uint32_t width, std::uint32_t height);

// The image's extent: the four outer corners (0,0), (W,0), (0,H), (W,H) mapped; NaN values are
// passed over (all NaN leaves min +inf, max -inf); centre = (min + max) * 0.5.
struct GeoExtent {
    double minLon = 0.0;
    double minLat = 0.0;
    double maxLon = 0.0;
    double maxLat = 0.0;
    double centerLon = 0.0;
    double centerLat = 0.0;
};
GeoExtent image_geo_bounds(const AffineTransform& t, std::uint32_t width, std::uint32_t height);

// Adds the entry "bounds": [v0, v1, v2, v3] to `object` (non-finite values come out as null).
void write_bounds_entry(OrderedJson& object, double v0, double v1, double v2, double v3);

// The whole of build_affine after its request is read: the BuildAffineResult
// {affine: {a..f}, bounds: [minLon, minLat, maxLon, maxLat], centerLon, centerLat}, or the
// solver's text unchanged.
Result<OrderedJson> build_affine(const BuildAffineRequest& request);

}  // namespace quorvelin
