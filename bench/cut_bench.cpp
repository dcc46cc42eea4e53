// The real cut on a large generated map image: wall time, tiles per second, CPU time and the
// peak resident memory of the cut beside its true peak (the resident set plus the pages of the
// memory file, or the temporary file in a folder that is memory, that holds decoded rows,
// sampled while it runs) and the memory the cut counted on before its load, and, side by side
// in the same run, the same image tiled by libvips (`vips dzsave --layout google`) and GDAL (`gdal2tiles.py`) when they are installed.
// Every cut runs in a child process of its own, so that each peak memory figure is that cut's.
//
// Run with --help for the options.

#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/temp_folder.h"
#include "map_image.h"
#include "true_memory.h"
#include "georef/affine.h"
#include "pixel_store/decode_budget.h"
#include "pixel_store/image_reader.h"
#include "pixel_store/pixel_store.h"
#include "pixel_store/png_rows.h"
#include "tiler/cut_job.h"
#include "tiler/downsample.h"
#include "tiler/tile_encode.h"
#include "tiler/tile_plan.h"
#include "tiler/tile_render.h"

namespace {

using Clock = std::chrono::steady_clock;

// The bounds every run uses (west, south, east, north).
constexpr double kWest = 116.37, kSouth = 39.885, kEast = 116.42, kNorth = 39.915;

// Printed as is by --help. The ranges and defaults it names are the ones parse_options enforces:
// zooms 0 to 22, runs 1 to 50, processes 1 to 256, and --max falling back to 19 or 20 by --size
// when it is not given.
const char* const kUsage =
    "usage: quorvelin_cut_bench [options]\n"
    "\n"
    "Cuts a generated map image (bounds 116.37-116.42 E, 39.885-39.915 N, 256 px tiles) and\n"
    "prints wall time, tiles/s, CPU time, peak resident memory and the true peak (process memory\n"
    "plus the pages of the memory file, or of the temporary file in a folder that is memory, that\n"
    "holds decoded rows, sampled every 5 ms), beside what the cut counted on before its load (its\n"
    "tile work, the decoder and the pixels). To see a memory limit, run it in a memory cgroup with\n"
    "TMPDIR on a tmpfs.\n"
    "\n"
    "  --size 16k|32k     the generated image: 16k = 16384 x 12288 up to zoom 19 (default),\n"
    "                     32k = 32768 x 24576 up to zoom 20\n"
    "  --dir PATH         keep the generated image in PATH, made on first use (default: the\n"
    "                     run's own temporary folder, removed at the end)\n"
    "  --image PATH       cut this image instead of a generated one\n"
    "  --format F         png (default), webp or jpg\n"
    "  --out DIR          output folder, removed first (default: \"out\" in the run's own\n"
    "                     temporary folder); the peers write beside it\n"
    "  --min Z            lowest zoom (default 12)\n"
    "  --max Z            highest zoom (default 19 for 16k, 20 for 32k)\n"
    "  --runs N           rounds of every command, side by side (default 1); medians at the end\n"
    "  --peers LIST       comma list of vips,gdal,decode: also time `vips dzsave --layout\n"
    "                     google` and gdal2tiles.py on the same image in each round, when\n"
    "                     installed, and decoding the PNG alone on one thread (default: all\n"
    "                     three; --peers none for the cut alone)\n"
    "  --processes N      gdal2tiles worker processes (default: the number of processors)\n"
    "  --micro            one thread, 400 tiles of the highest level: CPU microseconds per step\n"
    "  --verbose          time of the first event of every phase and zoom\n"
    "  --help             this text\n";

// Joins the whole seconds and microseconds of a timeval into one double, e.g. 3 s and 250000 us
// give 3.25.
double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// User plus system CPU time of the whole process, all of its threads together, so a cut on many
// threads can show more CPU seconds than wall seconds.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// write_bytes and cancelled_write_bytes of /proc/self/io in MB: what this process sent to be
// written to disk, and how much of it was dropped again before it reached the disk.
std::pair<double, double> disk_writes_mb() {
    // Returns -1 for both when the file cannot be opened, and a field stays -1 if its line is
    // absent; run_cut prints its disk line only when the written figure is not negative.
    std::FILE* f = std::fopen("/proc/self/io", "r");
    if (f == nullptr) return {-1, -1};
    char line[128];
    unsigned long long v = 0;
    double written = -1, cancelled = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // Each line is tried against both patterns and only the one whose literal prefix matches
        // assigns, so the order of lines in the file does not matter; dividing by 1e6 gives
        // decimal megabytes.
        if (std::sscanf(line, "write_bytes: %llu", &v) == 1) written = static_cast<double>(v) / 1e6;
        if (std::sscanf(line, "cancelled_write_bytes: %llu", &v) == 1) cancelled = static_cast<double>(v) / 1e6;
    }
    std::fclose(f);
    return {written, cancelled};
}

// ru_maxrss is the high-water mark over the process's whole life, not over one stretch of it, so
// the figure includes everything the process did before the measured command; dividing kilobytes
// by 1024 turns 2097152 into 2048.
double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// max_zoom -1 means not given, and parse_options replaces it from size; processes 0 means the
// processor count; an empty peers means the default list of all three and also keeps main quiet
// about missing peer tools.
struct Options {
    std::string size = "16k";
    std::string image;
    std::string dir;
    std::string format = "png";
    std::string out;
    int min_zoom = 12;
    int max_zoom = -1;
    int runs = 1;
    std::optional<std::string> peers;
    int processes = 0;
    bool micro = false;
    bool verbose = false;
    bool help = false;
};

// Fails with a message for an unknown option, a missing value or a value out of range.
std::optional<std::string> parse_options(int argc, char** argv, Options& o) {
    // Accepts the text only if all of it is one base-10 number within lo..hi inclusive: empty
    // text, trailing characters such as "12x", or 23 for --max are refused with a message that
    // names the key.
    auto number = [](const std::string& key, const std::string& text, int lo, int hi, int& out) -> std::optional<std::string> {
        char* end = nullptr;
        const long v = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || v < lo || v > hi) {
            return key + " wants a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not '" +
                   text + "'";
        }
        out = static_cast<int>(v);
        return std::nullopt;
    };
    // Unlike read_bench_options, --help only sets a flag and parsing goes on, so an invalid option
    // after --help still fails with exit 2 before any usage is printed.
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--help" || key == "-h") {
            o.help = true;
            continue;
        }
        if (key == "--micro") {
            o.micro = true;
            continue;
        }
        if (key == "--verbose") {
            o.verbose = true;
            continue;
        }
        // Anything that is not one of the three flags must be one of these keys and takes the next
        // argument as its value; the key is checked before the value is read, so an unknown option
        // is reported even when it is the last argument.
        static const char* const with_value[] = {"--size", "--image", "--dir",   "--format", "--out",
                                                 "--min",  "--max",   "--runs",  "--peers",  "--processes"};
        if (std::find_if(std::begin(with_value), std::end(with_value), [&](const char* k) { return key == k; }) ==
            std::end(with_value)) {
            return "unknown option '" + key + "'";
        }
        // The next argument is taken even if it begins with "--", so "--min --max" reads "--max"
        // as the value of --min and then fails the number check.
        if (i + 1 >= argc) return key + " needs a value";
        const std::string value = argv[++i];
        std::optional<std::string> err;
        if (key == "--size") {
            if (value != "16k" && value != "32k") return "--size wants 16k or 32k, not '" + value + "'";
            o.size = value;
        } else if (key == "--image") {
            o.image = value;
        } else if (key == "--dir") {
            o.dir = value;
        } else if (key == "--format") {
            if (value != "png" && value != "webp" && value != "jpg") return "--format wants png, webp or jpg";
            o.format = value;
        } else if (key == "--out") {
            o.out = value;
        } else if (key == "--min") {
            err = number(key, value, 0, 22, o.min_zoom);
        } else if (key == "--max") {
            err = number(key, value, 0, 22, o.max_zoom);
        } else if (key == "--runs") {
            err = number(key, value, 1, 50, o.runs);
        } else if (key == "--processes") {
            err = number(key, value, 1, 256, o.processes);
        } else if (key == "--peers") {
            std::string rest = value;
            // The bound at <= size gives the piece after the last comma its turn, so a trailing
            // comma yields an empty last piece that is refused: "vips," fails with not ''. "none"
            // is accepted beside the others.
            for (std::size_t at = 0; at <= rest.size();) {
                const std::size_t comma = std::min(rest.find(',', at), rest.size());
                const std::string peer = rest.substr(at, comma - at);
                if (peer != "vips" && peer != "gdal" && peer != "decode" && peer != "none") return "--peers wants vips, gdal, decode or none, not '" + peer + "'";
                at = comma + 1;
            }
            // The list is kept exactly as given; main later tests it with substring searches.
            o.peers = value;
        }
        if (err) return err;
    }
    // Resolved only after all arguments are read, so --size and --max may come in either order.
    if (o.max_zoom < 0) o.max_zoom = o.size == "32k" ? 20 : 19;
    // With the default --min of 12, --max 11 alone fails here.
    if (o.min_zoom > o.max_zoom) return "--min must not be above --max";
    return std::nullopt;
}

// CPU time of the calling thread: steady on a busy machine, where wall time is not.
double thread_cpu_seconds() {
    // Reads the clock of the calling thread only, so time spent in other threads or waiting is
    // left out.
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One thread, the highest level's first tiles: CPU microseconds per tile for each step.
int micro(const std::string& image, const std::string& format, int max_zoom) {
    // Loads the whole image into a pixel store with default options; on failure the store's
    // message is printed and micro returns 1.
    auto store = quorvelin::load_pixel_store(image, {});
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().c_str());
        return 1;
    }
    // Spreads the fixed bounds over the store's pixels: a column step of (east minus west) over
    // width and a negative row step, since rows run down from north. For 16384 px across 0.05
    // degrees that is about 3.05e-6 degrees per pixel.
    quorvelin::AffineTransform affine{(kEast - kWest) / store->width(), 0.0, kWest, 0.0,
                                      (kSouth - kNorth) / store->height(), kNorth};
    const auto z = static_cast<std::uint8_t>(max_zoom);
    // Plans only the highest zoom, both ends being z, so levels[0] is that one level.
    const auto plan = quorvelin::plan_tile_levels(kWest, kSouth, kEast, kNorth, z, z);
    const quorvelin::TileLevel& level = plan.levels[0];
    const std::uint32_t t = 256;
    quorvelin::TopTileRenderer renderer(*store, affine, z, t);
    // tile holds 4 bytes per pixel, t*t pixels; half is a quarter of that size, t*t bytes; encoded
    // is refilled by each encode_tile call.
    std::vector<std::uint8_t> tile(4 * t * t), half(t * t), encoded;
    // At most 400 tiles, taken from the middle of the level's list starting at count/2 - n/2: a
    // level of 1000 tiles uses indices 300 to 699, and a level of fewer than 400 uses all of them
    // from index 0.
    const std::uint64_t n = std::min<std::uint64_t>(level.count, 400);
    double render_s = 0, reduce_s = 0, encode_s = 0;
    std::size_t bytes = 0;
    const auto fmt = quorvelin::tile_format(format);
    // Touch the source rows once, so that page faults of a mapped store are not counted.
    for (std::uint64_t i = 0; i < n; ++i) renderer.render_top_tile(level.at(level.count / 2 - n / 2 + i), tile.data());
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto c = level.at(level.count / 2 - n / 2 + i);
        // Each step lies between two thread-clock reads, so only this thread's CPU for that step
        // is added to its total.
        const double t0 = thread_cpu_seconds();
        renderer.render_top_tile(c, tile.data());
        const double t1 = thread_cpu_seconds();
        quorvelin::reduce_tile(tile.data(), t, half.data());
        const double t2 = thread_cpu_seconds();
        (void)quorvelin::encode_tile(fmt, tile.data(), t, 85, encoded);
        const double t3 = thread_cpu_seconds();
        bytes += encoded.size();
        render_s += t1 - t0;
        reduce_s += t2 - t1;
        encode_s += t3 - t2;
    }
    // Each total divided by n and multiplied by 1e6 gives microseconds per tile; bytes over 1024
    // and n gives KB per tile.
    std::printf("CPU per tile (%llu tiles, one thread): render %.0f us, reduce %.0f us, encode %s %.0f us (%.0f KB)\n",
                static_cast<unsigned long long>(n), render_s / n * 1e6, reduce_s / n * 1e6, format.c_str(),
                encode_s / n * 1e6, bytes / 1024.0 / n);
    return 0;
}

// The figures of one run of one command.
struct Figures {
    // in_child copies this struct from child to parent as raw bytes through a pipe, so every field
    // must be a plain value: a std::string or pointer added here would not survive that copy. wall
    // is elapsed seconds, cpu user plus system seconds.
    double wall = 0;
    double cpu = 0;
    double peak_mb = 0;
    double true_peak_mb = 0;  // the cut only: process memory plus memory-file pages, sampled
    double true_peak_file_mb = 0;  // the memory file's part of it
    // Set by run_cut from the cut's result, for vips and gdal2tiles by counting output files after
    // the run, and left 0 by run_decode.
    std::uint64_t tiles = 0;
    // Stays false unless the command fully succeeded; in_child returns a default Figures on any
    // pipe or fork failure, and the medians skip runs that are not ok.
    bool ok = false;
};

// The cut itself, in this process; prints its line. The figures go back through `out`.
Figures run_cut(const Options& o, const std::string& image) {
    quorvelin::StartCutRequest request;
    // GeoBoundsDto takes south, west, north, east, unlike the west, south, east, north order of
    // the constants.
    request.bounds = quorvelin::GeoBoundsDto{kSouth, kWest, kNorth, kEast};
    request.options.imagePath = image;
    request.options.outputDir = o.out;
    request.options.minZoom = static_cast<std::uint8_t>(o.min_zoom);
    request.options.maxZoom = static_cast<std::uint8_t>(o.max_zoom);
    request.options.tileSize = 256;
    request.options.format = o.format;
    request.options.jpegQuality = 85;
    request.options.pathTemplate = "";

    std::filesystem::remove_all(o.out);  // a first cut into a new folder, as the peers are measured
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    // Stays a default time point until the sink sees the "prepare" event at 13 percent; the gap
    // from start to it is printed as the time until the tiles begin, and the CPU clock read at the
    // same moment splits the CPU figure the same way.
    Clock::time_point cut_start{};
    double cpu_cut_start = 0.0;
    std::mutex marks_mutex;
    std::vector<std::pair<std::string, double>> marks;  // first event of each phase and zoom
    // The mutex guards marks, so recording stays correct if the cut calls the sink from more than
    // one thread.
    quorvelin::CutProgressSink sink = [&](const quorvelin::CutProgress& p) {
        {
            std::lock_guard lock(marks_mutex);
            // The key is the phase plus " z" plus the zoom; only the first event of each key is
            // recorded, with seconds since start, so --verbose lists them in the order they first
            // appeared.
            const std::string key = p.phase + " z" + std::to_string(p.zoom);
            if (std::none_of(marks.begin(), marks.end(), [&](const auto& m) { return m.first == key; })) {
                marks.emplace_back(key, std::chrono::duration<double>(Clock::now() - start).count());
            }
        }
        if (p.phase == "prepare" && p.percent == 13.0) {
            cut_start = Clock::now();
            cpu_cut_start = cpu_seconds();
        }
    };
    // Nothing here ever sets this flag, so the cut always runs to its end or its own failure.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Made right before run_cut_job and stopped right after it, so its sampled peaks span the cut
    // and not the printing that follows.
    quorvelin_bench::TruePeakSampler sampler;
    auto result = quorvelin::run_cut_job(request, sink, cancel);
    const quorvelin_bench::TrueMemory true_peak = sampler.stop();
    Figures f;
    // Wall time is taken before the failure check; a failed cut still returns with ok false, and
    // its figures leave the medians out.
    f.wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) {
        std::fprintf(stderr, "cut failed: %s\n", result.error().c_str());
        return f;
    }
    // load_seconds runs from start to the marked event; the tile phase is the rest of the wall
    // time.
    const double load_seconds = std::chrono::duration<double>(cut_start - start).count();
    const double cpu_end = cpu_seconds();
    if (o.verbose) {
        for (const auto& [key, at] : marks) std::printf("  %6.2f s  %s\n", at, key.c_str());
    }
    f.cpu = cpu_end - cpu_start;
    // Read in the child that ran only this cut, so the high-water mark belongs to this cut's
    // process.
    f.peak_mb = peak_rss_mb();
    f.true_peak_mb = true_peak.total();
    f.true_peak_file_mb = true_peak.memory_file_mb;
    // Read right after the cut; the counters cover this whole child process, which did all the
    // cut's writing.
    const auto [written_mb, cancelled_mb] = disk_writes_mb();
    f.tiles = result->tilesWritten;
    f.ok = true;
    std::printf("  quorvelin  %s: %llu tiles in %.2f s (until the tiles begin %.2f s, then %.2f s), %.0f tiles/s, "
                "peak RSS %.0f MB, CPU %.1f s (%.1f s, then %.1f s)\n",
                o.format.c_str(), static_cast<unsigned long long>(f.tiles), f.wall, load_seconds, f.wall - load_seconds,
                static_cast<double>(f.tiles) / f.wall, f.peak_mb, f.cpu, cpu_cut_start - cpu_start,
                cpu_end - cpu_cut_start);
    std::printf("             true peak %.0f MB (process %.0f MB + memory file %.0f MB); process alone at most %.0f MB\n",
                f.true_peak_mb, f.true_peak_mb - f.true_peak_file_mb, f.true_peak_file_mb, sampler.process_peak_mb());
    // What the cut counted on before the load, beside the image's pixels.
    if (auto size = quorvelin::probe_dimensions(image)) {
        // Recomputes the plan with the same bounds and zooms to show the estimates the cut makes
        // before loading; when probe_dimensions gives no size this line is simply not printed.
        const auto plan = quorvelin::plan_tile_levels(kWest, kSouth, kEast, kNorth, request.options.minZoom,
                                                      request.options.maxZoom);
        // All three byte counts are divided by 1e6 for decimal MB.
        const double work = static_cast<double>(quorvelin::cut_working_memory(plan, 256, quorvelin::tile_format(o.format)));
        const double decoder = static_cast<double>(quorvelin::decoder_memory(image, size->width, size->height));
        std::printf("             counted before the load: tile work %.0f MB + decoder %.0f MB + pixels %.0f MB\n",
                    work / 1e6, decoder / 1e6, static_cast<double>(quorvelin::pixel_bytes(size->width, size->height)) / 1e6);
    }
    // Printed only when /proc/self/io could be read.
    if (written_mb >= 0) {
        double files_mb = 0;
        std::error_code ec;
        // Sums the sizes of the regular files under the output folder; an error ends the walk
        // instead of throwing.
        for (auto it = std::filesystem::recursive_directory_iterator(o.out, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec)) files_mb += static_cast<double>(it->file_size(ec)) / 1e6;
        }
        // Dirtied pages count when they are dirtied; those dropped again before write-back
        // (deleted or punched out of a temporary file) count as cancelled.
        std::printf("             disk writes %.0f MB (%.0f MB written, %.0f MB dropped before write-back); "
                    "output files %.0f MB, temporary files the rest\n",
                    written_mb - cancelled_mb, written_mb, cancelled_mb, files_mb);
    }
    return f;
}

// The source PNG decoded on one thread, every row into one buffer and nothing kept: the
// least any cut of it can take when it reads the image once.
Figures run_decode(const std::string& image) {
    // Any failure, be it an unopened file, a file that does not open as a PNG, an interlaced PNG
    // or a bad row, returns Figures with ok false, which main prints as failed.
    Figures f;
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    auto file = quorvelin::open_image_file(image);
    if (!file) return f;
    quorvelin::PngRowReader png;
    if (!png.open(file->get())) return f;
    if (png.interlaced()) return f;
    // One row of 4 bytes per pixel, reused for every row: width 16384 gives a 64 KiB buffer, so
    // memory stays at one row whatever the height.
    std::vector<std::uint8_t> row(std::size_t{4} * png.width());
    for (std::uint32_t y = 0; y < png.height(); ++y) {
        if (!png.read_row(row.data())) return f;
    }
    f.wall = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu = cpu_seconds() - cpu_start;
    f.peak_mb = peak_rss_mb();
    f.ok = true;
    return f;
}

// Runs `body` in a child process and reads back its figures through a pipe.
Figures in_child(const std::function<Figures()>& body) {
    // The child runs body and writes the whole struct into the pipe; the parent must read exactly
    // sizeof(Figures) bytes, and anything shorter, such as a child that died before writing,
    // yields a default Figures with ok false.
    int fds[2];
    if (::pipe(fds) != 0) return {};
    // Flushed before fork so text still buffered is not printed twice, once by each process.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The child prints its own report lines, then flushes them itself, because _exit skips the
        // stdio flushing that exit would do.
        const Figures f = body();
        std::fflush(stdout);
        (void)!::write(fds[1], &f, sizeof f);
        ::_exit(f.ok ? 0 : 1);
    }
    ::close(fds[1]);
    Figures f;
    // The parent closed its write end first, so read sees end of file if the child exits without
    // writing instead of waiting forever; a failed fork leaves pid negative and f default.
    if (pid < 0 || ::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
    ::close(fds[0]);
    int status = 0;
    // Reaps the child so it leaves no zombie; its exit status is not used, success comes from the
    // piped figures.
    if (pid > 0) ::waitpid(pid, &status, 0);
    return f;
}

// Runs a program (searched on PATH) with its output thrown away: wall time, CPU and peak memory
// of the process and its children.
Figures run_program(const std::vector<std::string>& args) {
    // Flushed before fork for the same reason as in in_child, since the child's stdout is then
    // redirected.
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // In the child, stdout and stderr are pointed at /dev/null so the peer's output does not
        // mix with the report; if /dev/null cannot be opened its output simply shows.
        std::FILE* null = std::fopen("/dev/null", "w");
        if (null != nullptr) {
            ::dup2(::fileno(null), 1);
            ::dup2(::fileno(null), 2);
        }
        // argv points into the strings' own buffers and ends with the null entry execvp requires.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    Figures f;
    if (pid < 0) return f;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // The clock started before fork, so process start-up is part of the wall time.
    f.wall = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    f.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // the largest of the process tree's members
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return f;
}

// Tries each PATH entry in turn; an empty entry, from "::" or a trailing colon, leaves just the
// program name, tested relative to the current folder. Only the execute permission is checked.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string rest = path;
    for (std::size_t at = 0; at <= rest.size();) {
        const std::size_t colon = std::min(rest.find(':', at), rest.size());
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(at, colon - at)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        at = colon + 1;
    }
    return false;
}

// Counts regular files in the whole tree whose extension, dot included as in ".png", matches
// exactly; a walk error ends the count, so a missing folder counts 0.
std::uint64_t count_files(const std::filesystem::path& dir, const std::string& extension) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == extension) ++n;
    }
    return n;
}

// Tiles per second is tiles over wall time; note is appended as is, e.g. the gdal2tiles process
// count.
void print_peer(const char* name, const Figures& f, const std::string& note) {
    if (!f.ok) {
        std::printf("  %-9s failed%s\n", name, note.c_str());
        return;
    }
    std::printf("  %-9s %llu tiles in %.2f s, %.0f tiles/s, peak RSS %.0f MB (largest process), CPU %.1f s%s\n", name,
                static_cast<unsigned long long>(f.tiles), f.wall, f.tiles / f.wall, f.peak_mb, f.cpu, note.c_str());
}

// Sorts a copy; an odd count takes the middle value and an even count averages the two middle
// ones: {3,1,2,10} sorts to {1,2,3,10} and gives 2.5. Empty gives 0, which main treats as no
// figure.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Every option is checked before --help is honoured, so a bad option exits 2 even beside
    // --help.
    if (auto err = parse_options(argc, argv, o)) {
        std::fprintf(stderr, "quorvelin_cut_bench: %s (--help lists the options)\n", err->c_str());
        return 2;
    }
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    quorvelin::bench::MapImageParams params;
    // For 16k the params keep their own defaults; only 32k sets width and height.
    if (o.size == "32k") {
        params.width = 32768;
        params.height = 24576;
    }
    // A folder of the run's own (mkdtemp) for what it makes where it was not told a place;
    // removed at the end.
    std::optional<quorvelin::test::TempFolder> work;
    // The temporary folder is made only when --out is missing or when the image would be generated
    // with no --dir; work is therefore set whenever o.out is empty, which the next line relies on.
    if (o.out.empty() || (o.image.empty() && o.dir.empty())) {
        work.emplace(quorvelin::test::TempFolderOptions{.prefix = "quorvelin-cut-bench-"});
    }
    if (o.out.empty()) o.out = (work->path() / "out").string();
    // Empty only when --image was given, in which case image_dir is not used.
    const std::string image_dir = !o.dir.empty() ? o.dir : work ? work->path().string() : std::string();
    // The generated name carries the size, e.g. quorvelin_intake_map_16384x12288.png, so the 16k
    // and 32k images can share one --dir and an existing one is reused.
    const std::string image = !o.image.empty() ? o.image
                                               : image_dir + "/quorvelin_intake_map_" + std::to_string(params.width) +
                                                     "x" + std::to_string(params.height) + ".png";
    // An existing file is used as it is; a missing --image is an error, while a missing generated
    // image is written first.
    if (!std::filesystem::exists(image)) {
        if (!o.image.empty()) {
            std::fprintf(stderr, "no such image: %s\n", image.c_str());
            return 1;
        }
        std::printf("generating %s (%u x %u)...\n", image.c_str(), params.width, params.height);
        std::fflush(stdout);
        if (auto err = quorvelin::bench::write_map_png(image, params); !err.empty()) {
            std::fprintf(stderr, "cannot write %s: %s\n", image.c_str(), err.c_str());
            return 1;
        }
    }

    // --micro measures its steps and returns; no rounds and no peers run.
    if (o.micro) return micro(image, o.format, o.max_zoom);

    // Peers are found by substring in the raw list; "none" contains none of the three names, so
    // only the cut runs.
    const std::string peers = o.peers.value_or("vips,gdal,decode");
    // decode runs only for names ending in ".png", since run_decode reads PNG rows.
    const bool want_decode = peers.find("decode") != std::string::npos && image.size() > 4 &&
                             image.compare(image.size() - 4, 4, ".png") == 0;
    const bool want_vips = peers.find("vips") != std::string::npos;
    const bool want_gdal = peers.find("gdal") != std::string::npos;
    const bool have_vips = want_vips && on_path("vips");
    // Prefers gdal2tiles.py and falls back to the plain name; have_gdal then checks that whichever
    // name is chosen, and gdal_translate, are on PATH.
    const std::string gdal2tiles = on_path("gdal2tiles.py") ? "gdal2tiles.py" : "gdal2tiles";
    const bool have_gdal = want_gdal && on_path(gdal2tiles) && on_path("gdal_translate");
    // The not-installed notes print only when --peers was given; with the default list a missing
    // tool is skipped quietly.
    if (want_vips && !have_vips && o.peers) std::printf("vips is not installed (Debian: libvips-tools)\n");
    if (want_gdal && !have_gdal && o.peers) std::printf("gdal2tiles is not installed (Debian: gdal-bin)\n");
    // sysconf returns -1 when the count is unknown; the max with 1 keeps at least one worker
    // process.
    const int processes = o.processes > 0 ? o.processes : static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    const std::string suffix = o.format == "jpg" ? ".jpg" : o.format == "webp" ? ".webp" : ".png";

    // gdal2tiles needs the image georeferenced: a VRT beside the output folders, made once.
    const std::string vrt = o.out + "_gdal_source.vrt";
    // The VRT takes the corners as -a_ullr wants them, upper-left then lower-right: west, north,
    // east, south, with %.10g printing 116.37 as "116.37".
    if (have_gdal) {
        char ullr[4][32];
        std::snprintf(ullr[0], sizeof ullr[0], "%.10g", kWest);
        std::snprintf(ullr[1], sizeof ullr[1], "%.10g", kNorth);
        std::snprintf(ullr[2], sizeof ullr[2], "%.10g", kEast);
        std::snprintf(ullr[3], sizeof ullr[3], "%.10g", kSouth);
        const Figures made = run_program({"gdal_translate", "-q", "-of", "VRT", "-a_srs", "EPSG:4326", "-a_ullr",
                                          ullr[0], ullr[1], ullr[2], ullr[3], image, vrt});
        // A failure only prints a note; the gdal rounds still run and then show as failed.
        if (!made.ok) std::printf("gdal_translate could not georeference %s\n", image.c_str());
    }

    std::printf("image %s, zooms %d-%d, format %s, %d round%s\n", image.c_str(), o.min_zoom, o.max_zoom,
                o.format.c_str(), o.runs, o.runs == 1 ? "" : "s");
    // std::map sorts the names, so the medians print as decode, gdal2tiles, quorvelin, vips.
    std::map<std::string, std::vector<Figures>> all;
    int failures = 0;
    for (int round = 0; round < o.runs; ++round) {
        if (o.runs > 1) std::printf("round %d\n", round + 1);
        // The cut runs in a fresh child each round, so its peak RSS is that round's cut alone;
        // only the cut's failures count toward the exit status.
        const Figures ours = in_child([&] { return run_cut(o, image); });
        if (!ours.ok) {
            std::printf("  quorvelin failed\n");
            ++failures;
        }
        all["quorvelin"].push_back(ours);
        std::error_code ec;
        if (want_decode) {
            const Figures f = in_child([&] { return run_decode(image); });
            if (f.ok) {
                std::printf("  decode     the PNG alone on one thread in %.2f s, CPU %.1f s\n", f.wall, f.cpu);
            } else {
                std::printf("  decode     failed\n");
            }
            all["decode"].push_back(f);
        }
        if (have_vips) {
            // Cleared before and after each run, so every round starts from an empty folder and
            // leaves no tiles behind.
            const std::string dir = o.out + "_vips";
            std::filesystem::remove_all(dir, ec);
            // dzsave writes the pyramid of the image itself (no reprojection): the bar for raw tiling speed.
            Figures f = run_program({"vips", "dzsave", image, dir, "--layout", "google", "--tile-size", "256",
                                     "--overlap", "0", "--suffix", suffix});
            // dzsave is given no zoom range, so the files it writes, counted by suffix, need not
            // match the cut's zooms 12 to 19.
            f.tiles = count_files(dir, suffix);
            print_peer("vips", f, "");
            all["vips"].push_back(f);
            std::filesystem::remove_all(dir, ec);
        }
        if (have_gdal) {
            const std::string dir = o.out + "_gdal";
            std::filesystem::remove_all(dir, ec);
            // Runs the requested zoom range, e.g. "12-19", with no web viewer (-w none), bilinear
            // resampling, XYZ tile naming and the chosen worker count, on the georeferenced VRT.
            Figures f = run_program({gdal2tiles, "-q", "-z", std::to_string(o.min_zoom) + "-" + std::to_string(o.max_zoom),
                                     "-w", "none", "-r", "bilinear", "--xyz", "--processes=" + std::to_string(processes),
                                     vrt, dir});
            // No tile format is passed to gdal2tiles, so its output is counted as .png files
            // whatever --format says.
            f.tiles = count_files(dir, ".png");
            print_peer("gdal2tiles", f, " (" + std::to_string(processes) + " processes)");
            all["gdal2tiles"].push_back(f);
            std::filesystem::remove_all(dir, ec);
        }
    }

    // The summary appears only with several rounds or more than one command.
    if (o.runs > 1 || all.size() > 1) {
        std::printf("medians of %d round%s:\n", o.runs, o.runs == 1 ? "" : "s");
        // The cut's median wall time over all its rounds, the base of the ratio printed for every
        // other command.
        const double ours_wall = [&] {
            std::vector<double> w;
            for (const auto& f : all["quorvelin"]) w.push_back(f.wall);
            return median(w);
        }();
        for (const auto& [name, runs] : all) {
            std::vector<double> wall, peak, cpu, true_peak;
            for (const auto& f : runs) {
                // Failed runs are left out of every median.
                if (!f.ok) continue;
                wall.push_back(f.wall);
                peak.push_back(f.peak_mb);
                cpu.push_back(f.cpu);
                true_peak.push_back(f.true_peak_mb);
            }
            if (wall.empty()) continue;
            std::printf("  %-10s wall %.2f s, CPU %.1f s, peak RSS %.0f MB", name.c_str(), median(wall), median(cpu),
                        median(peak));
            if (name == "quorvelin") std::printf(", true peak %.0f MB", median(true_peak));
            // The tile count is the first round's, not a median.
            if (name != "decode") std::printf(", tiles %llu", static_cast<unsigned long long>(runs.front().tiles));
            // A ratio above 1 means the cut is slower: 12 s against 8 s prints 1.50x.
            if (name != "quorvelin" && ours_wall > 0) std::printf(", quorvelin takes %.2fx its wall time", ours_wall / median(wall));
            std::printf("\n");
        }
    }
    std::error_code ec;
    // The VRT sits outside the temporary folder and is removed here; work's folder goes when main
    // returns.
    if (have_gdal) std::filesystem::remove(vrt, ec);
    return failures == 0 ? 0 : 1;
}
