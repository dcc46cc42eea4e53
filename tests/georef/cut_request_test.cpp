/*
 * Checks how the readers for cut and affine requests turn JSON into request structs, and the exact
 * error text each failure gives. Each struct is read either from an object by key or from an array
 * by position. Object keys are read in byte order. A missing required field is reported only after
 * every present field has been read.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "georef/cut_request.h"

namespace quorvelin {
namespace {

// A valid options object without mapProvider. The tests change single keys of it to reach one
// failure at a time.
const char* kOptions =
    R"({"imagePath":"/m.png","outputDir":"/out","minZoom":3,"maxZoom":18,"tileSize":256,)"
    R"("format":"png","jpegQuality":90,"pathTemplate":"{z}/{x}/{y}"})";

// Gives "<ok>" on success, so successes and error texts compare in one EXPECT_EQ.
std::string start_cut_error(const std::string& text) {
    auto r = read_start_cut_request(Json::parse(text));
    return r ? std::string("<ok>") : r.error();
}

struct ErrorCase {
    const char* request;
    const char* error;
};

TEST(StartCutRequestReader, ErrorTexts) {
    const std::string opts = kOptions;
    // Only points and options are required: bounds, imageWidth and imageHeight may be left out.
    const ErrorCase cases[] = {
        {"{}", "missing field `points`"},
        {R"({"points":[]})", "missing field `options`"},
        {"[]", "invalid length 0, expected struct StartCutRequest with 5 elements"},
        {"[[], null]", "invalid length 4, expected struct StartCutRequest with 5 elements"},
        {"[[], null, 1, 2]", "invalid length 4, expected struct StartCutRequest with 5 elements"},
        // "bounds" sorts before "points": its failure wins.
        {R"({"points":5,"bounds":[1,2]})", "invalid length 2, expected struct GeoBoundsDto with 4 elements"},
        {R"({"points":5,"bounds":[1,2,3,4]})", "invalid type: integer `5`, expected a sequence"},
        {R"({"points":{}})", "invalid type: map, expected a sequence"},
        {R"({"points":[7]})", "invalid type: integer `7`, expected struct ControlPoint"},
        {R"({"points":[[1,2,3]]})", "invalid length 3, expected struct ControlPoint with 4 elements"},
        {R"({"points":[[1,2,3,4,5]]})", "invalid length 5, expected fewer elements in array"},
        {R"({"points":[{"px":1,"py":2,"lon":3}]})", "missing field `lat`"},
        {R"({"points":[{"px":"1","py":2,"lon":3,"lat":4}]})", "invalid type: string \"1\", expected f64"},
        {R"({"points":[],"imageWidth":-3})", "invalid value: integer `-3`, expected u32"},
        {R"({"points":[],"imageHeight":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"points":[],"bounds":"x"})", "invalid type: string \"x\", expected struct GeoBoundsDto"},
        {R"({"points":[],"bounds":{"swLat":1,"swLon":2,"neLat":3}})", "missing field `neLon`"},
    };
    // The array form holds points, bounds, imageWidth, imageHeight and options by position.
    for (const auto& c : cases) EXPECT_EQ(start_cut_error(c.request), c.error) << c.request;

    // Six items: too long, whatever they hold.
    EXPECT_EQ(start_cut_error("[[], null, null, null, " + opts + ", 1]"),
              "invalid length 6, expected fewer elements in array");
}

TEST(CutOptionsReader, ErrorTexts) {
    // Sets or replaces one key in the valid options object, so the error comes from that key
    // alone.
    auto with = [](const std::string& key, const std::string& value) {
        Json o = Json::parse(kOptions);
        o[key] = Json::parse(value);
        auto r = read_cut_options(o);
        return r ? std::string("<ok>") : r.error();
    };
    // u8 takes 0 to 255, so 256 and -1 are out of range.
    EXPECT_EQ(with("minZoom", "256"), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(with("minZoom", "-1"), "invalid value: integer `-1`, expected u8");
    // A floating point value is refused by type even when it is whole.
    EXPECT_EQ(with("minZoom", "12.0"), "invalid type: floating point `12.0`, expected u8");
    EXPECT_EQ(with("tileSize", "true"), "invalid type: boolean `true`, expected u32");
    // An absent mapProvider takes a default, but null is a type error.
    EXPECT_EQ(with("mapProvider", "null"), "invalid type: null, expected a string");
    EXPECT_EQ(with("outputDir", "null"), "invalid type: null, expected a string");
    // Present fields in byte order of their keys: "format" < "minZoom".
    Json two_bad = Json::parse(kOptions);
    // Both fields are bad, but "format" sorts before "minZoom", so only its error is reported.
    two_bad["minZoom"] = 300;
    two_bad["format"] = 1;
    EXPECT_EQ(read_cut_options(two_bad).error(), "invalid type: integer `1`, expected a string");
    // The first missing field in declaration order, after the present ones were read.
    EXPECT_EQ(read_cut_options(Json::parse(R"({"pathTemplate":"","minZoom":1})")).error(),
              "missing field `imagePath`");
    // Seven items fall short of the nine positions.
    EXPECT_EQ(read_cut_options(Json::parse(R"(["a","b",1,2,256,"png",90])")).error(),
              "invalid length 7, expected struct CutOptions with 9 elements");
    // Ten items give a different error from the short case: there are too many elements, whatever
    // they hold.
    EXPECT_EQ(read_cut_options(Json::parse(R"(["a","b",1,2,256,"png",90,"t","x",1])")).error(),
              "invalid length 10, expected fewer elements in array");
}

TEST(CutOptionsReader, MapProviderDefaultAndEmpty) {
    // Eight items leave out mapProvider, which then defaults to "tianditu". An empty outputDir is
    // accepted.
    auto eight = read_cut_options(Json::parse(R"(["a","",1,2,256,"png",90,""])"));
    ASSERT_TRUE(eight) << eight.error();
    EXPECT_EQ(eight->mapProvider, "tianditu");
    EXPECT_EQ(eight->outputDir, "");
    EXPECT_EQ(eight->tileSize, 256u);

    Json o = Json::parse(kOptions);
    // An empty mapProvider is kept as given, not replaced by the default. The unknown key is
    // ignored.
    o["mapProvider"] = "";
    o["unknownKey"] = Json::parse("[1, {}]");
    auto empty = read_cut_options(o);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->mapProvider, "");
    EXPECT_EQ(empty->imagePath, "/m.png");
    EXPECT_EQ(empty->minZoom, 3);
    EXPECT_EQ(empty->maxZoom, 18);
    EXPECT_EQ(empty->jpegQuality, 90);
    EXPECT_EQ(empty->pathTemplate, "{z}/{x}/{y}");
}

TEST(StartCutRequestReader, ReadsObjectAndArrayForms) {
    // Points may mix the object and array forms. A null bounds counts as absent, and extra keys
    // are ignored.
    auto obj = read_start_cut_request(Json::parse(
        std::string(R"({"points":[{"px":1,"py":2.5,"lon":116,"lat":40},[3,4,5,6]],"bounds":null,"extra":1,"options":)") +
        kOptions + "}"));
    ASSERT_TRUE(obj) << obj.error();
    ASSERT_EQ(obj->points.size(), 2u);
    EXPECT_EQ(obj->points[0].py, 2.5);
    EXPECT_EQ(obj->points[0].lon, 116.0);
    EXPECT_EQ(obj->points[1].lat, 6.0);
    EXPECT_FALSE(obj->bounds.has_value());
    EXPECT_FALSE(obj->imageWidth.has_value());
    EXPECT_FALSE(obj->imageHeight.has_value());
    EXPECT_EQ(obj->options.mapProvider, "tianditu");

    // Positional form: the bounds object is read by key, imageWidth 800 is kept, and a null
    // imageHeight is absent.
    auto arr = read_start_cut_request(
        Json::parse(std::string(R"([[], {"swLat":39,"swLon":116,"neLat":40,"neLon":117.5}, 800, null, )") + kOptions +
                    "]"));
    ASSERT_TRUE(arr) << arr.error();
    ASSERT_TRUE(arr->bounds.has_value());
    EXPECT_EQ(arr->bounds->swLat, 39.0);
    EXPECT_EQ(arr->bounds->neLon, 117.5);
    EXPECT_EQ(arr->imageWidth, std::optional<std::uint32_t>(800));
    EXPECT_FALSE(arr->imageHeight.has_value());
    EXPECT_EQ(arr->options.outputDir, "/out");
}

TEST(GeoBoundsReader, NullIsAbsent) {
    // Null reads as success holding no bounds. Any other non-struct value is a type error.
    auto none = read_geo_bounds(Json());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(read_geo_bounds(Json(3)).error(), "invalid type: integer `3`, expected struct GeoBoundsDto");
}

TEST(BuildAffineRequestReader, Forms) {
    // The array form of BuildAffineRequest is points, width, height.
    auto arr = read_build_affine_request(Json::parse("[[[0,0,116,40]], 800, 600]"));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->width, 800u);
    EXPECT_EQ(arr->height, 600u);
    ASSERT_EQ(arr->points.size(), 1u);
    EXPECT_EQ(arr->points[0].lon, 116.0);

    const ErrorCase cases[] = {
        {"[800, 600, []]", "invalid type: integer `800`, expected a sequence"},
        {"[[], 800]", "invalid length 2, expected struct BuildAffineRequest with 3 elements"},
        {"[[], 800, 600, 1]", "invalid length 4, expected fewer elements in array"},
        {R"({"points":[],"height":1})", "missing field `width`"},
        {R"({"width":1,"height":1})", "missing field `points`"},
        {R"({"points":[],"width":1.5,"height":1})", "invalid type: floating point `1.5`, expected u32"},
        {"null", "invalid type: null, expected struct BuildAffineRequest"},
    };
    for (const auto& c : cases) {
        auto r = read_build_affine_request(Json::parse(c.request));
        ASSERT_FALSE(r) << c.request;
        EXPECT_EQ(r.error(), c.error) << c.request;
    }
    // Null points are a type error here, unlike null bounds.
    EXPECT_EQ(read_control_points(Json()).error(), "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace quorvelin
