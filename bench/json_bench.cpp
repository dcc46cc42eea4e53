// Reading JSON text with the core's reader (parse_json, parse_json_strict for the history) at
// sizes from 100 KB up: the time per megabyte for three shapes of text.
//
//   empties   [{},[],{},...]: the smallest containers side by side
//   nested    [{"k":{"k":...}},...]: objects 64 deep, side by side
//   history   a cut_history.json as the core writes it (two-space indentation), each record
//             with its project and result
//
// The "read/..." runs use the core's reader; the "library/..." runs read the same texts with
// the JSON library's own reader (no depth limit, no check for repeated keys) for comparison.
//
// The counter s_per_MB is CPU seconds per megabyte (10^6 bytes) of text: it stays flat across
// the sizes when reading is linear in the text.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <limits>
#include <cstring>
#include <string>
#include <vector>

#include "bench_args.h"
#include "common/json_text.h"
#include "common/json_write.h"

namespace {

using quorvelin::OrderedJson;

constexpr long long kKilobyte = 1000;

std::string empties(std::size_t bytes) {
    std::string text = "[";
    for (std::size_t i = 0; text.size() + 3 < bytes; ++i) {
        if (i > 0) text += ",";
        text += i % 2 == 0 ? "{}" : "[]";
    }
    return text + "]";
}

std::string nested(std::size_t bytes) {
    constexpr int kDepth = 64;
    std::string one;
    for (int i = 0; i < kDepth; ++i) one += "{\"k\":";
    one += "0" + std::string(kDepth, '}');
    std::string text = "[";
    for (std::size_t i = 0; text.size() + one.size() + 2 < bytes; ++i) {
        if (i > 0) text += ",";
        text += one;
    }
    return text + "]";
}

// One record of the cut history, as the wizard saves it: the record's own fields, the
// wizard's project (image, calibration points, options) and the cut's result.
OrderedJson history_record(std::size_t i) {
    const std::string n = std::to_string(i);
    OrderedJson points = OrderedJson::array();
    for (int p = 0; p < 4; ++p) {
        points.push_back({{"id", "p" + std::to_string(p)},
                          {"pixel", {1024.5 * p + static_cast<double>(i % 97), 768.25 * p + 3.0}},
                          {"lngLat", {120.1234567 + 0.001 * p, 30.2345678 - 0.001 * p}}});
    }
    OrderedJson project = {
        {"name", "西湖景区手绘图 " + n},
        {"step", 4},
        {"platform", "tencent"},
        {"imagePath", "/home/user/maps/西湖/plan " + n + ".png"},
        {"imageSize", {16384, 12288}},
        {"center", {{"lng", 120.148732}, {"lat", 30.242312}, {"label", "杭州市西湖区"}}},
        {"points", points},
        {"options", {{"minZoom", 12}, {"maxZoom", 19}, {"tileSize", 256}, {"format", "png"}, {"quality", 90}}},
    };
    OrderedJson result = {
        {"outputDir", "/home/user/maps/西湖/out " + n + "/tencent"},
        {"previewHtml", "/home/user/maps/西湖/out " + n + "/tencent/index.html"},
        {"tilesWritten", 10192 + i},
        {"elapsedMs", 48213.5},
        {"bounds", {{120.1, 30.2}, {120.2, 30.3}}},
    };
    return {
        {"id", "0f3c9a7e-" + n},
        {"createdAt", "2026-06-15 18:20:05"},
        {"title", "西湖景区手绘图 " + n},
        {"imagePath", "/home/user/maps/西湖/plan " + n + ".png"},
        {"outputDir", "/home/user/maps/西湖/out " + n + "/tencent"},
        {"previewHtml", "/home/user/maps/西湖/out " + n + "/tencent/index.html"},
        {"mapProvider", "tencent"},
        {"tilesWritten", 10192 + i},
        {"minZoom", 12},
        {"maxZoom", 19},
        {"tileSize", 256},
        {"format", "png"},
        {"pathTemplate", "{z}/{x}/{y}.png"},
        {"project", project},
        {"result", result},
    };
}

std::string history(std::size_t bytes) {
    const std::size_t one = quorvelin::write_json_pretty(history_record(0)).size() + 4;
    OrderedJson records = OrderedJson::array();
    for (std::size_t i = 0; i < bytes / one; ++i) records.push_back(history_record(i));
    return quorvelin::write_json_pretty(records);
}

// How a text is read: with the core's reader, or (for comparison) with the library's own,
// which has no depth limit and no check for repeated keys.
enum class Reader { core, core_strict, library };

void read_text(benchmark::State& state, std::string (*make)(std::size_t), Reader reader) {
    const std::string text = make(static_cast<std::size_t>(state.range(0) * kKilobyte));
    // Read once untimed, so that the timed reads find the allocator's memory already there
    // (see main) rather than the kernel's fresh pages.
    benchmark::DoNotOptimize(quorvelin::parse_json(text));
    for (auto _ : state) {
        if (reader == Reader::library) {
            benchmark::DoNotOptimize(quorvelin::Json::parse(text));
            continue;
        }
        auto value = reader == Reader::core_strict ? quorvelin::parse_json_strict(text) : quorvelin::parse_json(text);
        if (!value) {
            state.SkipWithError(value.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["s_per_MB"] = benchmark::Counter(static_cast<double>(text.size()) / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}


// Sizes in kilobytes (10^3 bytes), from 100 KB up to `largest`.
void register_sizes(long long largest) {
    std::vector<long long> sizes;
    for (long long kb : {100LL, 400LL, 1600LL, 6400LL, 25600LL, 64000LL}) {
        if (kb <= largest) sizes.push_back(kb);
    }
    if (sizes.empty() || sizes.back() != largest) sizes.push_back(largest);
    struct Shape {
        const char* name;
        std::string (*make)(std::size_t);
        Reader reader;  // the core's reader for the texts of this shape
    };
    const Shape shapes[] = {{"empties", empties, Reader::core},
                            {"nested", nested, Reader::core},
                            {"history", history, Reader::core_strict}};
    for (const char* prefix : {"read", "library"}) {
        for (const Shape& shape : shapes) {
            const Reader reader = std::strcmp(prefix, "read") == 0 ? shape.reader : Reader::library;
            auto* bench = benchmark::RegisterBenchmark(
                (std::string(prefix) + "/" + shape.name).c_str(),
                [shape, reader](benchmark::State& state) { read_text(state, shape.make, reader); });
            for (long long kb : sizes) bench->Arg(kb);
            bench->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    static const char* const kUsage =
        "usage: quorvelin_json_bench [--max-kb N] [--benchmark_... Google Benchmark options]\n"
        "\n"
        "Reads generated JSON texts with the core's reader at sizes from 100 KB up to N KB\n"
        "(default 64000, i.e. 64 MB): [{},[],...], objects nested 64 deep side by side, and a\n"
        "cut_history.json as the core writes it. Reports CPU seconds per megabyte (s_per_MB),\n"
        "which stays flat across the sizes when reading is linear in the text; library/...\n"
        "reads the same texts with the JSON library's own reader for comparison. The text of\n"
        "64 MB of empty containers takes about 2 GB of memory once read.\n";
    // Google Benchmark answers --help with its own text; this one names the options here too.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // Freed memory stays with the allocator between reads instead of going back to the
    // kernel, whatever the size of the value.
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    mallopt(M_MMAP_MAX, 0);  // large blocks too, such as the items of a long array
    benchmark::Initialize(&argc, argv);
    long long max_kb = 64000;
    quorvelin::bench::read_bench_options(argc, argv, kUsage, {{"--max-kb", &max_kb, nullptr, 100}});
    register_sizes(max_kb);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
