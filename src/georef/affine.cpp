/*
 * Fits, builds and reports the affine georeference. solve_affine takes an exact similarity for two
 * control points or a least-squares fit by Cramer's rule for more, then rejects non-finite
 * results. affine_from_bounds builds a north-up transform from a rectangle instead.
 * image_geo_bounds maps the image corners through a transform, and build_affine chains solving,
 * extent and JSON output, passing the solver's error text through unchanged.
 */
#include "georef/affine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace quorvelin {

namespace {

// Determinant of a 3 x 3 matrix, expanded along its first row.
double det3(double m00, double m01, double m02, double m10, double m11, double m12, double m20, double m21,
            double m22) {
    return m00 * (m11 * m22 - m12 * m21) - m01 * (m10 * m22 - m12 * m20) + m02 * (m10 * m21 - m11 * m20);
}

// A similarity has a = e and d = -b, so the pixel step (dx, dy) must map onto (dlon, dlat). Dot
// and cross products with that step divided by q = dx² + dy² give a and b exactly.
AffineTransform solve_two_points(const ControlPoint& p0, const ControlPoint& p1) {
    const double dx = p1.px - p0.px;
    const double dy = p1.py - p0.py;
    const double q = dx * dx + dy * dy;
    AffineTransform t;
    if (q < 1e-12) {
        // Both points at practically the same pixel: everything maps to the first place.
        t.c = p0.lon;
        t.f = p0.lat;
        return t;
    }
    const double dlon = p1.lon - p0.lon;
    const double dlat = p1.lat - p0.lat;
    // For example, (0,0) to (10,20) and (2,0) to (12,20) give dx 2, q 4, dlon 2, so a = 1 and b =
    // 0, then c = 10 and f = 20.
    t.a = (dx * dlon + dy * dlat) / q;
    t.b = (dy * dlon - dx * dlat) / q;
    t.d = -t.b;
    t.e = t.a;
    // c and f pin the first point exactly onto its place, and the second follows because a and b
    // solve the pair exactly.
    t.c = (p0.lon - t.a * p0.px) - t.b * p0.py;
    t.f = (p0.lat - t.d * p0.px) - t.e * p0.py;
    return t;
}

// Longitude and latitude are fitted separately, but both share one 3 × 3 normal matrix, so a
// single determinant serves all six unknowns.
Result<AffineTransform> solve_least_squares(const std::vector<ControlPoint>& points) {
    double sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
    double sl = 0.0, sxl = 0.0, syl = 0.0, st = 0.0, sxt = 0.0, syt = 0.0;
    for (const auto& p : points) {
        sx += p.px;
        sy += p.py;
        sxx += p.px * p.px;
        syy += p.py * p.py;
        sxy += p.px * p.py;
        sl += p.lon;
        sxl += p.px * p.lon;
        syl += p.py * p.lon;
        st += p.lat;
        sxt += p.px * p.lat;
        syt += p.py * p.lat;
    }
    const double n = static_cast<double>(points.size());
    // Normal matrix [[sxx, sxy, sx], [sxy, syy, sy], [sx, sy, n]].
    const double det = det3(sxx, sxy, sx, sxy, syy, sy, sx, sy, n);
    // Points on one line, or all at one pixel, make the matrix singular. The threshold is
    // absolute, so how near to collinear fails depends on the scale of the pixel coordinates.
    if (std::fabs(det) < 1e-18) return make_error(std::string(kCollinearControlPointsText));

    // Cramer's rule: the coefficient's column replaced by the right-hand side.
    AffineTransform t;
    t.a = det3(sxl, sxy, sx, syl, syy, sy, sl, sy, n) / det;
    t.b = det3(sxx, sxl, sx, sxy, syl, sy, sx, sl, n) / det;
    t.c = det3(sxx, sxy, sxl, sxy, syy, syl, sx, sy, sl) / det;
    t.d = det3(sxt, sxy, sx, syt, syy, sy, st, sy, n) / det;
    t.e = det3(sxx, sxt, sx, sxy, syt, sy, sx, st, n) / det;
    t.f = det3(sxx, sxy, sxt, sxy, syy, syt, sx, sy, st) / det;
    return t;
}

}  // namespace

bool is_finite(const AffineTransform& t) {
    return std::isfinite(t.a) && std::isfinite(t.b) && std::isfinite(t.c) && std::isfinite(t.d) &&
           std::isfinite(t.e) && std::isfinite(t.f);
}

Status check_affine_finite(const AffineTransform& t) {
    if (!is_finite(t)) return make_error(std::string(kAffineNotFiniteText));
    return ok_status();
}

Result<AffineTransform> solve_affine(const std::vector<ControlPoint>& points) {
    if (points.size() < 2) return make_error(std::string(kTooFewControlPointsText));
    Result<AffineTransform> solved =
        points.size() == 2 ? Result<AffineTransform>(solve_two_points(points[0], points[1])) : solve_least_squares(points);
    // A solver error passes through as is; only a solved transform is tested for NaN or infinity.
    if (solved && !is_finite(solved.value())) return make_error(std::string(kAffineNotFiniteText));
    return solved;
}

Result<AffineTransform> affine_from_bounds(const GeoBoundsDto& bounds, std::uint32_t width, std::uint32_t height) {
    const double west = std::min(bounds.swLon, bounds.neLon);
    const double east = std::max(bounds.swLon, bounds.neLon);
    // The negated comparison also rejects NaN, since every comparison with NaN is false.
    if (!(west < east)) return make_error(std::string(kInvalidBoundsText));
    const double south = std::min(bounds.swLat, bounds.neLat);
    const double north = std::max(bounds.swLat, bounds.neLat);
    if (!(south < north)) return make_error(std::string(kInvalidBoundsText));
    if (width == 0 || height == 0) return make_error(std::string(kInvalidImageSizeText));
    AffineTransform t;
    // Pixel (0,0) is the north-west corner and py grows south, so e is negative: longitudes 120 to
    // 121 and latitudes 30 to 31 on 100 × 200 pixels give a = 0.01, e = -0.005, c = 120, f = 31.
    t.a = (east - west) / static_cast<double>(width);
    t.b = 0.0;
    t.c = west;
    t.d = 0.0;
    t.e = (south - north) / static_cast<double>(height);
    t.f = north;
    // Finite bounds can still overflow: a span from -1e308 to 1e308 becomes infinity.
    if (Status finite = check_affine_finite(t); !finite) return std::move(finite).take_error();
    return t;
}

GeoExtent image_geo_bounds(const AffineTransform& t, std::uint32_t width, std::uint32_t height) {
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    const double corners[4][2] = {{0.0, 0.0}, {w, 0.0}, {0.0, h}, {w, h}};
    constexpr double inf = std::numeric_limits<double>::infinity();
    GeoExtent out{inf, inf, -inf, -inf, 0.0, 0.0};
    // Under rotation or flip any corner may hold a minimum or maximum, so all four widen the box.
    for (const auto& corner : corners) {
        const double lon = affine_lon(t, corner[0], corner[1]);
        const double lat = affine_lat(t, corner[0], corner[1]);
        // Comparisons with NaN are false, so a NaN corner changes nothing.
        if (lon < out.minLon) out.minLon = lon;
        if (lon > out.maxLon) out.maxLon = lon;
        if (lat < out.minLat) out.minLat = lat;
        if (lat > out.maxLat) out.maxLat = lat;
    }
    // With every corner NaN, min stays +inf and max -inf, so each centre comes out NaN.
    out.centerLon = (out.minLon + out.maxLon) * 0.5;
    out.centerLat = (out.minLat + out.maxLat) * 0.5;
    return out;
}

void write_bounds_entry(OrderedJson& object, double v0, double v1, double v2, double v3) {
    object["bounds"] = OrderedJson::array({v0, v1, v2, v3});
}

Result<OrderedJson> build_affine(const BuildAffineRequest& request) {
    auto solved = solve_affine(request.points);
    if (!solved) return std::move(solved).take_error();
    const AffineTransform& t = solved.value();
    const GeoExtent extent = image_geo_bounds(t, request.width, request.height);

    OrderedJson reply = OrderedJson::object();
    OrderedJson affine = OrderedJson::object();
    affine["a"] = t.a;
    affine["b"] = t.b;
    affine["c"] = t.c;
    affine["d"] = t.d;
    affine["e"] = t.e;
    affine["f"] = t.f;
    reply["affine"] = std::move(affine);
    // The order is west, south, east, north.
    write_bounds_entry(reply, extent.minLon, extent.minLat, extent.maxLon, extent.maxLat);
    reply["centerLon"] = extent.centerLon;
    reply["centerLat"] = extent.centerLat;
    return reply;
}

}  // namespace quorvelin
