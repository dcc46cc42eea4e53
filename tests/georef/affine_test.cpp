#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/json.h"
#include "common/json_write.h"
#include "georef/affine.h"

namespace quorvelin {
namespace {

std::string affine_reply(const std::string& request) {
    auto req = read_build_affine_request(Json::parse(request));
    if (!req) return "<read> " + req.error();
    auto reply = build_affine(req.value());
    return reply ? write_json(reply.value()) : reply.error();
}

struct ReplyCase {
    const char* request;
    const char* reply;
};

TEST(BuildAffine, RepliesAsExactJson) {
    const ReplyCase cases[] = {
        // Two points along a row: a similarity; d is negative zero.
        {R"({"points":[[0,0,116,40],[100,0,117,40]],"width":100,"height":100})",
         R"({"affine":{"a":0.01,"b":0.0,"c":116.0,"d":-0.0,"e":0.01,"f":40.0},)"
         R"("bounds":[116.0,40.0,117.0,41.0],"centerLon":116.5,"centerLat":40.5})"},
        {R"({"points":[[0,0,116,40],[200,100,117,39]],"width":200,"height":0})",
         R"({"affine":{"a":0.002,"b":0.006,"c":116.0,"d":-0.006,"e":0.002,"f":40.0},)"
         R"("bounds":[116.0,38.8,116.4,40.0],"centerLon":116.2,"centerLat":39.4})"},
        // The page's four corners of a 200 x 100 image: least squares, north up.
        {R"({"points":[{"px":0,"py":0,"lon":116,"lat":40},{"px":200,"py":0,"lon":117,"lat":40},)"
         R"({"px":200,"py":100,"lon":117,"lat":39},{"px":0,"py":100,"lon":116,"lat":39}],"width":200,"height":100})",
         R"({"affine":{"a":0.005,"b":0.0,"c":116.0,"d":0.0,"e":-0.01,"f":40.0},)"
         R"("bounds":[116.0,39.0,117.0,40.0],"centerLon":116.5,"centerLat":39.5})"},
        // Coincident pixels: the constant transform at the first point.
        {R"({"points":[[5,5,116,40],[5,5,117,41]],"width":10,"height":10})",
         R"({"affine":{"a":0.0,"b":0.0,"c":116.0,"d":0.0,"e":0.0,"f":40.0},)"
         R"("bounds":[116.0,40.0,116.0,40.0],"centerLon":116.0,"centerLat":40.0})"},
        // Width and height 0: four equal corners, centre at (c, f).
        {R"({"points":[[0,0,116,40],[100,0,117,40]],"width":0,"height":0})",
         R"({"affine":{"a":0.01,"b":0.0,"c":116.0,"d":-0.0,"e":0.01,"f":40.0},)"
         R"("bounds":[116.0,40.0,116.0,40.0],"centerLon":116.0,"centerLat":40.0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(affine_reply(c.request), c.reply) << c.request;
}

TEST(BuildAffine, Failures) {
    const ReplyCase cases[] = {
        {R"({"points":[],"width":1,"height":1})", "至少需要 2 个控制点"},
        {R"({"points":[[0,0,116,40]],"width":1,"height":1})", "至少需要 2 个控制点"},
        {R"({"points":[[0,0,1,1],[1,1,2,2],[2,2,3,3]],"width":1,"height":1})", "控制点近乎共线，无法求解仿射变换"},
        // Huge coordinates overflow the sums: the transform is refused, not written as nulls.
        {R"({"points":[[0,0,1e200,40],[1e200,0,117,40],[0,1e200,116,41]],"width":1,"height":1})",
         "控制点无效：仿射变换不是有限数值"},
        {R"({"points":[[0,0,-1e308,40],[1,0,1e308,40]],"width":1,"height":1})",
         "控制点无效：仿射变换不是有限数值"},
    };
    for (const auto& c : cases) EXPECT_EQ(affine_reply(c.request), c.reply) << c.request;
}

TEST(SolveAffine, TwoPointFitMapsAsDocumented) {
    auto t = solve_affine({{0, 0, 116, 40}, {100, 0, 117, 40}});
    ASSERT_TRUE(t);
    // Pixel rows grow downwards, yet the similarity keeps orientation: (0, 100) lies north.
    EXPECT_EQ(affine_lat(t.value(), 0, 100), 41.0);
    auto t2 = solve_affine({{0, 0, 116, 40}, {200, 100, 117, 39}});
    ASSERT_TRUE(t2);
    EXPECT_DOUBLE_EQ(affine_lon(t2.value(), 200, 0), 116.4);
    EXPECT_DOUBLE_EQ(affine_lat(t2.value(), 200, 0), 38.8);
}

TEST(SolveAffine, LeastSquaresUsesEveryPoint) {
    // Five points of lon = 0.01 px + 100, lat = 50 - 0.02 py, one of them off by 0.1 in lon:
    // the fit spreads that error instead of passing through any three points.
    std::vector<ControlPoint> pts = {{0, 0, 100, 50}, {100, 0, 101, 50}, {0, 100, 100, 48},
                                     {100, 100, 101, 48}, {50, 50, 100.6, 49}};
    auto t = solve_affine(pts);
    ASSERT_TRUE(t) << t.error();
    EXPECT_NEAR(t->a, 0.01, 1e-12);
    EXPECT_NEAR(t->b, 0.0, 1e-12);
    EXPECT_NEAR(t->c, 100.02, 1e-12);
    EXPECT_NEAR(t->e, -0.02, 1e-12);
    EXPECT_NEAR(t->f, 50.0, 1e-12);
}

TEST(AffineFinite, CheckRefusesNonFiniteCoefficients) {
    EXPECT_TRUE(check_affine_finite(AffineTransform{1, 0, 0, 0, -1, 0}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 6; ++i) {
        for (double bad : {nan, inf, -inf}) {
            AffineTransform t{1, 0, 0, 0, -1, 0};
            double* coefficients[] = {&t.a, &t.b, &t.c, &t.d, &t.e, &t.f};
            *coefficients[i] = bad;
            auto status = check_affine_finite(t);
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error(), "控制点无效：仿射变换不是有限数值");
        }
    }
}

struct BoundsCase {
    GeoBoundsDto bounds;  // swLat, swLon, neLat, neLon
    std::uint32_t width;
    std::uint32_t height;
    AffineTransform affine;  // when `error` is empty
    const char* error;
};

TEST(AffineFromBounds, NorthUpOverTheBoundsOrFailsInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const BoundsCase cases[] = {
        // West edge at the smaller longitude, north edge at the larger latitude.
        {{39.0, 116.0, 40.0, 117.0}, 200, 100, {0.005, 0.0, 116.0, 0.0, -0.01, 40.0}, ""},
        // The corners given north-east first, or crossed, lay the image the same way.
        {{40.0, 117.0, 39.0, 116.0}, 200, 100, {0.005, 0.0, 116.0, 0.0, -0.01, 40.0}, ""},
        {{40.0, 116.0, 39.0, 117.0}, 200, 100, {0.005, 0.0, 116.0, 0.0, -0.01, 40.0}, ""},
        // Quotients rounded as written: (east - west) / width, (south - north) / height.
        {{-10.0, -20.0, 10.0, 40.0}, 3, 7, {60.0 / 3.0, 0.0, -20.0, 0.0, -20.0 / 7.0, 10.0}, ""},
        // No width or no height of area, or NaN anywhere: the bounds, before the size.
        {{39.0, 116.0, 40.0, 116.0}, 0, 100, {}, "无效的 SW/NE 范围"},
        {{39.0, 116.0, 39.0, 117.0}, 200, 0, {}, "无效的 SW/NE 范围"},
        {{39.0, nan, 40.0, 117.0}, 200, 100, {}, "无效的 SW/NE 范围"},
        {{39.0, 116.0, nan, 117.0}, 200, 100, {}, "无效的 SW/NE 范围"},
        {{39.0, 116.0, 40.0, 117.0}, 0, 100, {}, "无效的图片尺寸"},
        {{39.0, 116.0, 40.0, 117.0}, 200, 0, {}, "无效的图片尺寸"},
        // A span that overflows a double.
        {{39.0, -1.7e308, 40.0, 1.7e308}, 200, 100, {}, "控制点无效：仿射变换不是有限数值"},
    };
    for (const BoundsCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bounds.swLat << ", " << c.bounds.swLon << ", " << c.bounds.neLat
                                        << ", " << c.bounds.neLon << " over " << c.width << " x " << c.height);
        auto t = affine_from_bounds(c.bounds, c.width, c.height);
        if (*c.error != '\0') {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error(), c.error);
            continue;
        }
        ASSERT_TRUE(t) << t.error();
        const double got[] = {t->a, t->b, t->c, t->d, t->e, t->f};
        const double want[] = {c.affine.a, c.affine.b, c.affine.c, c.affine.d, c.affine.e, c.affine.f};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], want[i]) << "coefficient " << "abcdef"[i];
    }
}

TEST(ImageGeoBounds, PassesOverNotANumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Every corner longitude NaN: min stays +inf, max -inf, centre NaN; latitudes still count.
    GeoExtent e = image_geo_bounds(AffineTransform{nan, 0, 0, 0, -1, 10}, 4, 2);
    EXPECT_EQ(e.minLon, std::numeric_limits<double>::infinity());
    EXPECT_EQ(e.maxLon, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(e.centerLon));
    EXPECT_EQ(e.minLat, 8.0);
    EXPECT_EQ(e.maxLat, 10.0);
    EXPECT_EQ(e.centerLat, 9.0);

    OrderedJson o = OrderedJson::object();
    o["x"] = 1;
    write_bounds_entry(o, e.minLon, e.minLat, e.maxLon, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(write_json(o), R"({"x":1,"bounds":[null,8.0,null,null]})");
}

}  // namespace
}  // namespace quorvelin
