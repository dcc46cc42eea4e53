// Image intake on a large generated map image: times load_pixel_store, the load that hands rows
// out while it decodes (start_pixel_store_load) and the probe, and the peak resident memory of
// each (every measurement runs in a fresh child process).
//
//   quorvelin_intake_bench [--width 16384] [--height 12288] [--dir PATH]
//
// The PNG and JPEG files are generated in a new temporary folder of the run's own, removed at
// the end; with --dir they are kept in PATH and used again by later runs.
// "libpng rows" and "libjpeg rows" are the floors for a PNG and a JPEG load: the decoder
// decoding every row, with the same RGBA conversion, into one reused row buffer.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_args.h"
#include "process_status.h"
#include "fixtures/temp_folder.h"
#include "map_image.h"
#include "pixel_store/image_probe.h"
#include "pixel_store/image_reader.h"
#include "pixel_store/pixel_store.h"
#include "pixel_store/jpeg_rows.h"
#include "pixel_store/png_rows.h"

namespace {

using quorvelin::bench::MapImageParams;
using quorvelin::bench::status_mib;

// Runs `op` in a child; the child prints its own line.
void measure(const std::string& name, const std::function<std::string()>& op) {
    // Flushing first keeps unwritten parent output out of the child's copy of the stdio buffer,
    // where it would be printed a second time.
    std::fflush(stdout);
    // Each measurement runs in a fresh child, so memory the allocator kept from an earlier load
    // never counts toward this one's peak. The "start" figure shows the RSS the child inherited,
    // and the peak should be read against it.
    const pid_t pid = fork();
    if (pid == 0) {
        const double base = status_mib("VmRSS");
        const auto t0 = std::chrono::steady_clock::now();
        const std::string note = op();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%-34s %8.2f s   peak RSS %8.1f MiB (start %5.1f)   %s\n", name.c_str(), seconds,
                    status_mib("VmHWM"), base, note.c_str());
        std::fflush(stdout);
        // _exit ends the child without running exit-time handlers inherited from the parent. Its
        // output was flushed just above.
        _exit(0);
    }
    int status = 0;
    // The parent waits, so measurements never overlap. A child killed by a signal, such as when
    // memory runs out, prints nothing itself, so the parent reports it.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) std::printf("%-34s died (status %d)\n", name.c_str(), status);
}

// Called while the store is still alive, so RssAnon and RssFile split the process's current memory
// into anonymous and file-backed pages; on_disk shows which backing the load chose.
std::string store_note(const quorvelin::Result<quorvelin::PixelStore>& store) {
    if (!store) return "error: " + store.error();
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s, RssAnon %.1f MiB, RssFile %.1f MiB",
                  store->on_disk() ? "on disk" : "in memory", status_mib("RssAnon"), status_mib("RssFile"));
    return buf;
}

// A load that hands rows out while it decodes: how soon the first 1024 rows and half the rows
// are readable, and the whole load.
std::string progressive_note(quorvelin::Result<quorvelin::PixelStore> started,
                             std::chrono::steady_clock::time_point t0) {
    // t0 is taken by the caller before the start call, so handed_out includes the time to open the
    // file and hand the store over.
    if (!started) return "error: " + started.error();
    quorvelin::PixelStore& store = started.value();
    const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    const double handed_out = since();
    // wait_rows blocks until that many rows are readable, so "first" and "half" measure how soon a
    // viewer could draw the top of the image.
    store.wait_rows(1024);
    const double first = since();
    store.wait_rows(store.height() / 2);
    const double half = since();
    // finish_load waits for the remaining rows and reports any decoding failure, which ends this
    // run's line with that error.
    if (auto s = store.finish_load(); !s) return "error: " + s.error();
    char buf[200];
    std::snprintf(buf, sizeof buf, "store after %.3f s, 1024 rows after %.3f s, half after %.2f s; %s", handed_out,
                  first, half, store_note(started).c_str());
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    MapImageParams params;
    long long width = params.width;
    long long height = params.height;
    std::string dir;
    std::string probe;
    quorvelin::bench::read_bench_options(argc, argv,
                                         "usage: quorvelin_intake_bench [--width N] [--height N] [--dir PATH] [--probe FILE]\n"
                                         "\n"
                                         "Loads and probes a generated map image as PNG and JPEG: times and peak\n"
                                         "resident memory.\n"
                                         "\n"
                                         "  --width N    image width (default 16384)\n"
                                         "  --height N   image height (default 12288)\n"
                                         "  --dir PATH   keep the images in PATH, made on first use (default: a new\n"
                                         "               temporary folder, removed at the end)\n"
                                         "  --probe FILE probe this image alone (as the page does first) and print\n"
                                         "               its reply or its error and the peak resident memory\n"
                                         "  --help       this text\n",
                                         {{"--width", &width, nullptr, 1},
                                          {"--height", &height, nullptr, 1},
                                          {"--dir", nullptr, &dir},
                                          {"--probe", nullptr, &probe}});
    // With --probe, only the given file is probed, and no images are generated.
    if (!probe.empty()) {
        measure("probe_image " + std::filesystem::path(probe).filename().string(), [&] {
            auto r = quorvelin::run_probe_job(probe, {});
            return r ? std::to_string(r->width) + "x" + std::to_string(r->height) + ", preview " +
                           std::to_string(r->previewDataUrl.size() / 1024) + " KiB of data URL"
                     : "error: " + r.error();
        });
        return 0;
    }
    // The width and height are clamped to 2^30 before narrowing to uint32_t, so a huge value
    // cannot wrap: --width 5000000000 becomes 1073741824.
    params.width = static_cast<std::uint32_t>(std::min<long long>(width, 1 << 30));
    params.height = static_cast<std::uint32_t>(std::min<long long>(height, 1 << 30));
    // The TempFolder exists only without --dir, and its destructor removes the images when main
    // returns. With --dir, the files stay.
    std::optional<quorvelin::test::TempFolder> work;
    if (dir.empty()) {
        work.emplace(quorvelin::test::TempFolderOptions{.prefix = "quorvelin-intake-bench-"});
        dir = work->path().string();
    }
    // The size is in the file names, so images of different sizes share a --dir and a rerun at the
    // same size skips generation.
    const std::string stem = dir + "/quorvelin_intake_map_" + std::to_string(params.width) + "x" + std::to_string(params.height);
    const std::string png = stem + ".png";
    const std::string jpg = stem + ".jpg";
    if (!std::filesystem::exists(png)) {
        std::printf("generating %s ...\n", png.c_str());
        // The comma expression prints the error and then returns 1 from main.
        if (auto err = quorvelin::bench::write_map_png(png, params); !err.empty()) return std::puts(err.c_str()), 1;
    }
    if (!std::filesystem::exists(jpg)) {
        std::printf("generating %s ...\n", jpg.c_str());
        if (auto err = quorvelin::bench::write_map_jpeg(jpg, params); !err.empty()) return std::puts(err.c_str()), 1;
    }
    std::printf("image %ux%u: %.1f MiB of RGBA; PNG %.1f MiB, JPEG %.1f MiB\n", params.width, params.height,
                quorvelin::pixel_bytes(params.width, params.height) / 1048576.0,
                std::filesystem::file_size(png) / 1048576.0, std::filesystem::file_size(jpg) / 1048576.0);

    measure("libpng rows (floor)", [&] {
        quorvelin::FilePtr f(std::fopen(png.c_str(), "rb"));
        // A 32 KiB fully buffered stdio stream feeds the decoder.
        std::setvbuf(f.get(), nullptr, _IOFBF, 32768);
        quorvelin::PngRowReader reader;
        if (auto s = reader.open(f.get()); !s) return "error: " + s.error();
        // One row of width·4 bytes is reused for every line, so the floor's memory does not grow
        // with the height.
        std::vector<std::uint8_t> row(static_cast<std::size_t>(reader.width()) * 4);
        for (std::uint32_t y = 0; y < reader.height(); ++y) {
            if (auto s = reader.read_row(row.data()); !s) return "error: " + s.error();
        }
        return std::string();
    });
    measure("load_pixel_store PNG", [&] { return store_note(quorvelin::load_pixel_store(png, {})); });
    // The "in memory" runs pass 2^40 as the third argument. store_note's "on disk"/"in memory"
    // field shows which backing the load took.
    measure("load_pixel_store PNG (in memory)",
            [&] { return store_note(quorvelin::load_pixel_store(png, {}, std::uint64_t{1} << 40)); });
    measure("progressive load PNG", [&] {
        // The start time is taken before start_pixel_store_load runs, since the call itself is
        // part of what is measured.
        const auto t0 = std::chrono::steady_clock::now();
        return progressive_note(quorvelin::start_pixel_store_load(png, {}), t0);
    });
    measure("progressive load PNG (in memory)", [&] {
        const auto t0 = std::chrono::steady_clock::now();
        return progressive_note(quorvelin::start_pixel_store_load(png, {}, std::uint64_t{1} << 40), t0);
    });
    measure("libjpeg rows (floor)", [&] {
        quorvelin::FilePtr f(std::fopen(jpg.c_str(), "rb"));
        std::setvbuf(f.get(), nullptr, _IOFBF, 32768);
        quorvelin::JpegRowReader reader;
        if (auto s = reader.open(f.get()); !s) return "error: " + s.error();
        std::vector<std::uint8_t> row(static_cast<std::size_t>(reader.width()) * 4);
        for (std::uint32_t y = 0; y < reader.height(); ++y) {
            if (auto s = reader.read_row(row.data()); !s) return "error: " + s.error();
        }
        return std::string();
    });
    measure("load_pixel_store JPEG", [&] { return store_note(quorvelin::load_pixel_store(jpg, {})); });
    measure("load_pixel_store JPEG (in memory)",
            [&] { return store_note(quorvelin::load_pixel_store(jpg, {}, std::uint64_t{1} << 40)); });
    measure("progressive load JPEG", [&] {
        const auto t0 = std::chrono::steady_clock::now();
        return progressive_note(quorvelin::start_pixel_store_load(jpg, {}), t0);
    });
    measure("progressive load JPEG (in memory)", [&] {
        const auto t0 = std::chrono::steady_clock::now();
        return progressive_note(quorvelin::start_pixel_store_load(jpg, {}, std::uint64_t{1} << 40), t0);
    });
    // The probe runs come last and report the size of the preview data URL the probe returns.
    measure("probe_image PNG", [&] {
        auto r = quorvelin::run_probe_job(png, {});
        return r ? "preview " + std::to_string(r->previewDataUrl.size() / 1024) + " KiB of data URL" : "error: " + r.error();
    });
    measure("probe_image JPEG", [&] {
        auto r = quorvelin::run_probe_job(jpg, {});
        return r ? "preview " + std::to_string(r->previewDataUrl.size() / 1024) + " KiB of data URL" : "error: " + r.error();
    });
    return 0;
}
